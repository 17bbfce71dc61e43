/*
 * Runs the two translation commands through the dispatcher against an engine with no model to
 * answer it, and checks the reply, the files on disk and the events the window gets. The fixture
 * registers the engine and a recording app with the dispatcher; each test then passes JSON
 * arguments to `call` and inspects what came of it.
 */
#include <mutex>

#include "ai_engine/engine.h"
#include "commands/app_handle.h"
#include "commands/command_fixture.h"

namespace vk {
namespace {

// The window's side of the events, kept in the order they came.
class RecordingApp final : public AppHandle {
 public:
  void emit_event(std::string_view name, std::string payload_json) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), std::move(payload_json));
  }
  void request_exit(int) override {}
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// The real engine, as the program starts it: no local model installed, so
// every request fails the way a machine without a model does.
class TranslationCommands : public testing_support::CommandFixture {
 protected:
  // The base SetUp has to come first, since the engine is started on state_->db. The app is
  // registered under AppHandle, named explicitly, because deduction would pick RecordingApp.
  void SetUp() override {
    CommandFixture::SetUp();
    engine_ = start_ai_engine(state_->db);
    dispatcher_.managed.manage(engine_);
    dispatcher_.managed.manage<AppHandle>(app_);
  }
  std::filesystem::path i18n() const { return dir_ / ".config" / "Veltrimak" / "i18n"; }

  AIEnginePtr engine_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
};

TEST_F(TranslationCommands, AnEngineThatCannotAnswerLeavesNoFile) {
  auto answer = call("translate_i18n_chunked", R"({"langCode":"ja","langName":"Japanese"})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Traducción fallida: solo 0.0% completado (mínimo requerido: 95%)");
  EXPECT_FALSE(std::filesystem::exists(i18n() / "ja.json"));
  // One event per chunk all the same, counted from 1.
  ASSERT_FALSE(app_->events.empty());
  // The number of chunks is not fixed here but taken from the events themselves: three events must
  // read 1 of 3, 2 of 3 and 3 of 3.
  const auto total = app_->events.size();
  for (std::size_t i = 0; i < total; ++i) {
    EXPECT_EQ(app_->events[i].first, "translation_progress");
    const Json payload = Json::parse(app_->events[i].second);
    EXPECT_EQ(payload["current"], i + 1);
    EXPECT_EQ(payload["total"], total);
    EXPECT_EQ(payload["lang_code"], "ja");
  }
  // Checked on the raw text, since looking members up by name would not show that chunk_name comes
  // first.
  EXPECT_TRUE(app_->events[0].second.starts_with(R"({"chunk_name":")")) << app_->events[0].second;
}

TEST_F(TranslationCommands, ArgumentsAndCodesAreCheckedFirst) {
  auto missing = call("translate_i18n_chunked", R"({"langCode":"ja"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("langName"), std::string::npos) << missing.error();
  // The code becomes the file name, as in ja.json, so one holding a path separator is refused
  // before any chunk starts and no event goes out.
  auto refused = call("translate_i18n_chunked", R"({"langCode":"../ja","langName":"x"})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Código de idioma no válido")) << refused.error();
  EXPECT_TRUE(app_->events.empty());
  auto repair = call("repair_translation", R"({"langCode":"a/b"})");
  ASSERT_FALSE(repair);
  EXPECT_TRUE(repair.error().starts_with("Código de idioma no válido")) << repair.error();
  EXPECT_EQ(call("repair_translation", "{}").error(),
            "invalid args `langCode` for command `repair_translation`: command repair_translation "
            "missing required key langCode");
}

TEST_F(TranslationCommands, RepairWritesTheFileEvenWhenNoKeyCanBeTranslated) {
  EXPECT_EQ(call("repair_translation", R"({"langCode":"es"})").error(),
            "No hay claves faltantes para reparar");
  // Unlike the chunked command, a repair succeeds with nothing translated: the keys it could not
  // do are listed in failed_keys and the cause goes into warnings.
  auto answer = call("repair_translation", R"({"langCode":"tr"})");
  ASSERT_TRUE(answer) << answer.error();
  const Json result = Json::parse(*answer);
  EXPECT_EQ(result["lang_name"], "tr");
  EXPECT_EQ(result["chunks"], Json::array());
  EXPECT_FALSE(result["failed_keys"].empty());
  // rfind with position 0 can only match at the very start, so this is a prefix test.
  EXPECT_EQ(result["warnings"][0].get<std::string>().rfind("Repair falló para ", 0), 0u);
  EXPECT_NE(result["warnings"][0].get<std::string>().find("Modelo IA no instalado"), std::string::npos);
  EXPECT_EQ(result["meta"]["model_used"], "local:Qwen3-4B-Q4_K_M") << "the default configuration";
  EXPECT_EQ(result["output_path"], (i18n() / "tr.json").string());
  EXPECT_TRUE(std::filesystem::exists(i18n() / "tr.json"));
  EXPECT_TRUE(app_->events.empty()) << "a repair sends no progress";
}

}  // namespace
}  // namespace vk
