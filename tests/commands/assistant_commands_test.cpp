/*
 * Confirms and cancels proposed file actions through the dispatcher, then checks the answer, the
 * files on disk and the rows in assistant_entries. Proposals are put straight into the engine's
 * pending store, and the id from that step is what the commands receive. The engine and the
 * fixture share one database, so the rows a command writes can be read back at once. An action can
 * be used up by a confirmation or a cancellation, after which its id is unknown.
 */
#include "commands/assistant_commands.h"

#include <fstream>

#include "ai_engine/actions/actions.h"
#include "ai_engine/engine.h"
#include "command_fixture.h"
#include "storage/temp_dir.h"

namespace vk {
namespace {

using testing_support::CommandFixture;
namespace fs = std::filesystem;

class AssistantCommands : public CommandFixture {
 protected:
  // The base class has to run first because the engine is built on its database. The engine is
  // then handed to the dispatcher, where the commands look for it.
  void SetUp() override {
    CommandFixture::SetUp();
    engine_ = make_ai_engine(state_->db);
    dispatcher_.managed.manage(engine_);
    rule_ = dir_ / "rule";
    fs::create_directories(rule_);
    // Makes rule_ the source folder of a sync rule. File actions are limited to such folders, so
    // paths elsewhere under dir_ are refused.
    ASSERT_TRUE(exec(db(),
                     "INSERT INTO sync_rules (id, name, source_path, targets) VALUES ('r1', "
                     "'docs', '" +
                         rule_.string() + "', '[]')"));
  }
  // Skips the assistant and stores the action as if it had just been proposed. The returned id is
  // what ties it to a later confirm or cancel.
  std::string propose(PendingActionType type, Json params) {
    PendingAction action = create_pending_action(type, "test", std::move(params));
    store_pending_action(*engine_->pending_actions, action);
    return action.id;
  }
  Answer confirm(const std::string& id) {
    return call("ai_confirm_action", Json{{"actionId", id}}.dump());
  }
  // kind|content|payload|channel of every memory entry, oldest first.
  std::vector<std::string> entries() {
    // Ordering by id gives the order of insertion, which the tests rely on to see the event before
    // its message.
    return test::query_rows(db(),
                            "SELECT entry_kind, content_normalized, structured_payload, "
                            "source_channel FROM assistant_entries ORDER BY id");
  }
  static void write(const fs::path& path) { std::ofstream(path) << "x"; }

  AIEnginePtr engine_;
  fs::path rule_;
};

TEST_F(AssistantCommands, ConfirmRunsTheActionOnceAndRecordsIt) {
  write(rule_ / "a.txt");
  const std::string id =
      propose(PendingActionType::Delete, {{"paths", (rule_ / "a.txt").string()}});
  Answer first = confirm(id);
  ASSERT_TRUE(first) << first.error();
  // The second literal uses the delimiter j because its text contains a closing bracket followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(*first,
            R"({"action_id":")" + id +
                R"j(","files_affected":1,"message":"1 archivo(s) eliminado(s)","success":true})j");
  EXPECT_FALSE(fs::exists(rule_ / "a.txt"));
  // One confirmation writes two rows: the event with the action's id, then the message the user
  // sees. Both carry the count of files.
  const std::vector<std::string> recorded = {
      "assistant_event|La acción pendiente fue confirmada y ejecutada.|{\"action_id\":\"" + id +
          "\",\"event_type\":\"action_confirmed\",\"files_affected\":1}|desktop",
      "assistant_message|1 archivo(s) eliminado(s)|{\"files_affected\":1}|desktop",
  };
  EXPECT_EQ(entries(), recorded);

  Answer second = confirm(id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Acción no encontrada o ya expirada");
  EXPECT_EQ(entries(), recorded) << "a failed confirmation writes nothing";
}

TEST_F(AssistantCommands, AnActionThatFailedForEveryFileIsStillAnAnswer) {
  write(dir_ / "outside.txt");
  const std::string outside = (dir_ / "outside.txt").string();
  // The source lies beside rule_, not inside it, so the one copy is refused while the action
  // itself still runs.
  const std::string id =
      propose(PendingActionType::Copy,
              {{"source_paths", outside}, {"destination", (rule_ / "d").string()}});
  Answer answer = confirm(id);
  ASSERT_TRUE(answer) << answer.error();
  const std::string message =
      "0 copiado(s), 1 error(es): " + outside + ": ruta fuera de las carpetas sincronizadas";
  // The failure is told by success and the counts inside a normal answer. Command errors are kept
  // for actions that could not be run.
  EXPECT_EQ(*answer, R"({"action_id":")" + id + R"(","files_affected":0,"message":")" + message +
                         R"(","success":false})");
  ASSERT_EQ(entries().size(), 2u);
  EXPECT_EQ(entries()[1], "assistant_message|" + message + "|{\"files_affected\":0}|desktop");
}

TEST_F(AssistantCommands, FailedConfirmationsWriteNothing) {
  PendingAction expired = create_pending_action(PendingActionType::CreateFolder, "test",
                                                {{"path", (rule_ / "late").string()}});
  // Moves the limit one second into the past, so the action has expired without the test having to
  // wait.
  expired.expires_at = std::chrono::system_clock::now() - std::chrono::seconds(1);
  store_pending_action(*engine_->pending_actions, expired);
  // This action is found and still valid in time, but lacks its destination, which comes to light
  // when it is confirmed.
  const std::string no_destination =
      propose(PendingActionType::Move, {{"source_paths", (rule_ / "a").string()}});
  const std::pair<std::string, std::string> cases[] = {
      {expired.id, "La acción ha expirado. Vuelve a solicitarla."},
      {no_destination, "Falta destino"},
      {"never-proposed", "Acción no encontrada o ya expirada"},
  };
  for (const auto& [id, error] : cases) {
    Answer answer = confirm(id);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), error);
  }
  EXPECT_TRUE(entries().empty());
  // The expired action would have created this folder, so its absence shows that the check comes
  // before any work.
  EXPECT_FALSE(fs::exists(rule_ / "late"));
}

TEST_F(AssistantCommands, CancelAlwaysRecordsAndEndsTheAction) {
  const std::string id =
      propose(PendingActionType::CreateFolder, {{"path", (rule_ / "n").string()}});
  // An id that was never proposed is cancelled with the same answer and the same two rows as a
  // real one.
  for (const std::string& cancelled : {id, std::string("never-proposed")}) {
    Answer answer = call("ai_cancel_action", Json{{"actionId", cancelled}}.dump());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "null");
  }
  const std::vector<std::string> expected = {
      "assistant_event|La acción pendiente fue cancelada por el usuario.|{\"action_id\":\"" + id +
          "\",\"event_type\":\"action_cancelled\"}|desktop",
      "assistant_message|Acción cancelada por el usuario.|NULL|desktop",
      "assistant_event|La acción pendiente fue cancelada por el usuario.|{\"action_id\":"
      "\"never-proposed\",\"event_type\":\"action_cancelled\"}|desktop",
      "assistant_message|Acción cancelada por el usuario.|NULL|desktop",
  };
  EXPECT_EQ(entries(), expected);
  // The cancellation removed the action from the store, so confirming it gives the same error as
  // an unknown id.
  Answer after = confirm(id);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Acción no encontrada o ya expirada");
}

TEST_F(AssistantCommands, TheActionIdArgumentIsRequired) {
  for (const char* command : {"ai_confirm_action", "ai_cancel_action"}) {
    // The number 5 is not turned into a string. The call is refused while its arguments are
    // decoded, so even the cancel command, which records unknown ids, writes nothing.
    Answer answer = call(command, R"({"actionId": 5})");
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("invalid args `actionId`"), std::string::npos) << answer.error();
  }
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace vk
