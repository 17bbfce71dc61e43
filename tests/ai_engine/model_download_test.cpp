// Downloading catalog models from a fake model host on 127.0.0.1: whole and
// chunked bodies, redirects, refusals, trickles, cuts and stalls, cancels,
// and the state each leaves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "ai_engine/engine_fixture.h"
#include "ai_engine/model_manager.h"
#include "crypto/crypto.h"
#include "lib/files.h"
#include "network/fake_http.h"
#include "network/local_port.h"
#include "storage/settings.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::state_name;

// The small model is not the configured one, so its downloads show how the engine state follows
// the configuration and not the file just fetched. The path is what the fake host must serve for
// this id.
constexpr const char* kSmall = "Qwen3-1.7B-Q4_K_M";
constexpr const char* kSmallPath = "/unsloth/Qwen3-1.7B-GGUF/resolve/main/Qwen3-1.7B-Q4_K_M.gguf";
constexpr const char* kConfigured = "Qwen3-4B-Q4_K_M";  // the default configuration's model
constexpr const char* kConfiguredPath = "/unsloth/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf";
// The catalog's size for kSmall, expected as the total when a response declares no length.
constexpr std::uint64_t kSmallApprox = 1200000000;

// Sends `pieces` pieces of `piece` bytes, `gap` apart, with or without a
// declared length; stops early when `stop` is set.
void trickle(httplib::Response& res, int pieces, std::size_t piece, std::chrono::milliseconds gap,
             bool declared, std::shared_ptr<std::atomic<bool>> stop = nullptr) {
  // Captures by value because the server calls the provider after trickle() has returned. The
  // offset is the number of body bytes sent so far, so it also tells when the last piece is out.
  auto provider = [=](std::size_t offset, httplib::DataSink& sink) {
    if (stop && *stop) return false;
    if (offset >= static_cast<std::size_t>(pieces) * piece) {
      // A chunked body has no length to end it, so done() must send the closing chunk; with a
      // declared length the byte count ends the body.
      if (!declared) sink.done();
      return true;
    }
    std::this_thread::sleep_for(gap);
    const std::string data(piece, 'm');
    return sink.write(data.data(), data.size());
  };
  if (declared)
    res.set_content_provider(static_cast<std::size_t>(pieces) * piece, "application/octet-stream",
                             [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The provider for a declared length also receives the remaining
                               // length, which is dropped here so that both forms share one body.
                               return provider(offset, sink);
                             });
  else
    res.set_chunked_content_provider("application/octet-stream", provider);
}

// The head, then nothing until `release` (or 10 s).
void silent_after_head(httplib::Response& res, std::shared_ptr<std::atomic<bool>> release,
                       std::size_t first_bytes = 0) {
  // Declares 1000000 bytes but sends at most first_bytes, so the client keeps expecting more while
  // the connection stays open.
  res.set_content_provider(1000000, "application/octet-stream",
                           [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset < first_bytes) {
                               const std::string data(first_bytes - offset, 'm');
                               return sink.write(data.data(), data.size());
                             }
                             // 1000 rounds of 10 ms make the 10 s limit. Tests that measure time
                             // stay below it, so a pass means the client gave up by itself.
                             for (int i = 0; i < 1000 && !*release; ++i)
                               std::this_thread::sleep_for(10ms);
                             // Returning false breaks the transfer off short of the declared
                             // length, so this response cannot count as a whole body.
                             return false;
                           });
}

// Points the engine at a local fake host through an environment variable and gives the tests
// paths, a background download and a release flag for handlers that hold a connection open. Tests
// that need a fresh host per round set the variable again themselves.
class DownloadTest : public test::AiEngineTest {
 protected:
  void SetUp() override {
    AiEngineTest::SetUp();
    ::setenv("VELTRIMAK_MODEL_HOST_URL", host_.url().c_str(), 1);
  }
  // The flag is raised first so that a handler still waiting in silent_after_head or trickle can
  // return before the fake host is destroyed.
  void TearDown() override {
    *release_ = true;
    ::unsetenv("VELTRIMAK_MODEL_HOST_URL");
    AiEngineTest::TearDown();
  }
  std::filesystem::path file(const std::string& id) const { return models() / (id + ".gguf"); }
  // The name a download writes to before the rename. Its presence means a transfer is under way,
  // and its absence afterwards that the download cleaned up.
  std::filesystem::path temp(const std::string& id) const {
    return models() / (id + ".gguf.downloading");
  }
  // launch::async forces a separate thread, so the test can watch the state or cancel meanwhile.
  // The id and waits are copied into the task, and the future's destructor blocks until the
  // download has ended.
  std::future<Result<void>> start(const std::string& id, DownloadWaits waits = {}) {
    return std::async(std::launch::async, [this, id, waits] { return download_model(*engine_, id, waits); });
  }
  // Polls for up to 5 s, 500 times 10 ms. Tests use it to be sure that a download has begun before
  // they act on it.
  bool wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(path);
  }

  FakeHttpServer host_;
  // Shared and atomic because handlers on the server's threads keep their own copy of the pointer
  // while the test thread sets the flag.
  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(DownloadTest, AWholeBodyIsWrittenRenamedAndShownInstalled) {
  // 3004 bytes in total, which is why the log line below reports 0.0 MB.
  const std::string body = "GGUF" + std::string(3000, 'q');
  host_.reply("GET", kSmallPath, 200, body, "application/octet-stream");
  testing::internal::CaptureStdout();
  auto done = download_model(*engine_, kSmall);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(file(kSmall)).value_or(""), body);
  EXPECT_FALSE(std::filesystem::exists(temp(kSmall)));
  // The configured model is still the missing default one.
  EXPECT_EQ(state_name(state()), "NotInstalled");
  // The cancel signal must be cleared when a download ends, or a later cancel would find one that
  // belongs to nothing.
  EXPECT_EQ(engine_->download_cancel->value, nullptr);
  EXPECT_NE(log.find("Iniciando descarga del modelo: " + host_.url() + kSmallPath), std::string::npos);
  EXPECT_NE(log.find("Modelo descargado correctamente: 0.0 MB → " + file(kSmall).string()),
            std::string::npos)
      << log;
  auto catalog = model_catalog();
  EXPECT_TRUE(catalog[0].installed);
  EXPECT_EQ(catalog[0].size_on_disk, body.size());

  // Installed now: no second request, the state untouched.
  set_state(engine_state::Loading{});
  testing::internal::CaptureStdout();
  // The file from the first call is still there, so this one succeeds without the network. Loading
  // was set beforehand because a recomputed state would replace it, and the request count stays at
  // 1.
  EXPECT_TRUE(download_model(*engine_, kSmall).has_value());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Modelo ya descargado: "), std::string::npos);
  EXPECT_EQ(host_.requests().size(), 1u);
  EXPECT_EQ(state_name(state()), "Loading");
}

TEST_F(DownloadTest, ATrickleWithoutLengthShowsRisingProgressAgainstTheCatalogSize) {
  host_.on("GET", kSmallPath, [](const httplib::Request&, httplib::Response& res) {
    // 16 pieces 100 ms apart take about 1.6 s, long enough for the 20 ms polling below to catch
    // several states.
    trickle(res, 16, 4096, 100ms, false);
  });
  auto running = start(kSmall);
  std::vector<engine_state::Downloading> seen;
  while (running.wait_for(20ms) != std::future_status::ready) {
    auto s = state();
    // The pointer refers into the local copy s, so the value is copied out before the next round
    // replaces it.
    if (auto* d = std::get_if<engine_state::Downloading>(&s)) seen.push_back(*d);
  }
  auto done = running.get();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(std::filesystem::file_size(file(kSmall)), 16u * 4096u);
  ASSERT_FALSE(seen.empty());
  float highest = 0;
  for (const auto& d : seen) {
    EXPECT_EQ(d.total_bytes, kSmallApprox);
    // Progress may repeat between two polls but must not fall. The whole body is 65536 bytes, and
    // 65536 / 1200000000 is about 0.00005, far under the 0.01 limit below.
    EXPECT_GE(d.progress, highest);
    highest = d.progress;
  }
  EXPECT_GT(highest, 0.0f);
  EXPECT_LT(highest, 0.01f);  // a few KiB of 1.2 GB
}

TEST_F(DownloadTest, ARedirectIsFollowedAndAnEmptyDeclaredBodyGivesAnEmptyFile) {
  host_.on("GET", kSmallPath, [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    // A location without scheme or host has to be resolved against the host that sent it, which
    // the second recorded request confirms.
    res.set_header("Location", "/cdn/file.gguf");
  });
  host_.reply("GET", "/cdn/file.gguf", 200, "", "application/octet-stream");
  auto done = download_model(*engine_, kSmall);
  ASSERT_TRUE(done.has_value()) << done.error();
  // A declared length of 0 is a complete body, so an empty file is installed and no error is
  // raised.
  EXPECT_EQ(std::filesystem::file_size(file(kSmall)), 0u);
  ASSERT_EQ(host_.requests().size(), 2u);
  EXPECT_EQ(host_.requests()[1].path, "/cdn/file.gguf");
}

TEST_F(DownloadTest, FailuresOfTheConfiguredModelLeaveErrorAndNoTempFile) {
  // One way for a download to fail: how the host answers and how the error text must begin. The
  // tail is left open because it may hold details of the network library.
  struct Case {
    std::string name;
    std::function<void(const httplib::Request&, httplib::Response&)> respond;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"404", [](const httplib::Request&, httplib::Response& res) {
         res.status = 404;
         res.set_content("no such model", "text/plain");
       },
       "Error HTTP al descargar modelo: 404 Not Found"},
      {"cut body", [](const httplib::Request&, httplib::Response& res) {
         // Declares 8192 bytes and ends after 4096.
         res.set_content_provider(8192, "application/octet-stream",
                                  [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // Ends the transfer at half the declared length, so the client
                                    // must notice the missing 4096 bytes and not keep the part it
                                    // has.
                                    if (offset >= 4096) return false;
                                    const std::string data(4096, 'c');
                                    return sink.write(data.data(), data.size());
                                  });
       },
       "Error durante descarga: "},
      {"stall", [this](const httplib::Request&, httplib::Response& res) {
         // Sends 2048 bytes and then nothing, so the failure has to come from the one-second wait
         // passed to the download.
         silent_after_head(res, release_, 2048);
       },
       "Error durante descarga: "},
  };
  // Redirects to addresses whose port does not parse: one past int, one
  // that would wrap onto the host that does serve a model.
  FakeHttpServer elsewhere;
  // This host really serves the file, so a port cut down to 16 bits would fetch it. With port
  // 40000, for example, the redirect names 105536, and 105536 - 65536 is 40000 again.
  elsewhere.reply("GET", "/m.gguf", 200, "a model from another port", "application/octet-stream");
  const std::string elsewhere_port = elsewhere.url().substr(elsewhere.url().rfind(':') + 1);
  std::vector<Case> redirects;
  // Three ports that must be refused: 99999999999 does not fit an int, the second lies past 65535,
  // and 0 is no port to connect to.
  for (const std::string& location :
       {std::string("https://127.0.0.1:99999999999/model.gguf"),
        "http://127.0.0.1:" + std::to_string(65536 + std::stoi(elsewhere_port)) + "/m.gguf",
        std::string("http://127.0.0.1:0/m.gguf")})
    redirects.push_back({location,
                         [location](const httplib::Request&, httplib::Response& res) {
                           res.status = 302;
                           res.set_header("Location", location);
                         },
                         "Error conectando para descarga: dirección no admitida (servidor o "
                         "puerto no válido)"});
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), redirects.begin(), redirects.end());
  // Each round lowers the release flag and raises it at the end, so that a stalled handler lets go
  // before the round's own host is destroyed.
  for (const Case& c : all) {
    *release_ = false;
    // A new host per round keeps one case's handler and connections out of the next; the variable
    // is set again because its port differs.
    FakeHttpServer host;
    ::setenv("VELTRIMAK_MODEL_HOST_URL", host.url().c_str(), 1);
    host.on("GET", kConfiguredPath, c.respond);
    const auto begun = std::chrono::steady_clock::now();
    auto done = download_model(*engine_, kConfigured, DownloadWaits{1s, 1s});
    // Four seconds leave room for the one-second waits yet stay under the 10 s after which the
    // stalled handler would give up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s) << c.name;
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_TRUE(done.error().starts_with(c.error_prefix)) << c.name << ": " << done.error();
    auto s = state();
    auto* error = std::get_if<engine_state::Error>(&s);
    ASSERT_NE(error, nullptr) << c.name << ": " << state_name(s);
    // The failed model is the configured one, so its error also becomes the engine state, with the
    // same text the caller receives.
    EXPECT_EQ(error->message, done.error());
    EXPECT_FALSE(std::filesystem::exists(temp(kConfigured))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(file(kConfigured))) << c.name;
    // The ended download's signal is gone with it.
    EXPECT_EQ(cancel_download(*engine_).error(), "No hay descarga en curso para cancelar");
    *release_ = true;
  }
  // No redirect reached the other host, which rules out a wrapped port even if the error text had
  // matched.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(DownloadTest, AHostThatNeverAnswersFailsToConnectAfterTheWait) {
  // Accepting without answering is reported as a connection error, not as an error during the
  // download, since no response head arrived.
  test::LocalPort silent;  // takes the connection, never answers
  ::setenv("VELTRIMAK_MODEL_HOST_URL", ("http://" + silent.address()).c_str(), 1);
  auto done = download_model(*engine_, kConfigured, DownloadWaits{1s, 1s});
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().starts_with("Error conectando para descarga: ")) << done.error();
  EXPECT_EQ(state_name(state()), "Error");

  ::setenv("VELTRIMAK_MODEL_HOST_URL", test::closed_loopback_url().c_str(), 1);
  // Here the default waits are kept, so the same prefix has to come from the unreachable address
  // and not from a shortened timeout.
  done = download_model(*engine_, kConfigured);
  EXPECT_TRUE(done.error().starts_with("Error conectando para descarga: ")) << done.error();
}

TEST_F(DownloadTest, ACancelEndsATrickleAndASilentHostAtOnce) {
  for (bool silent : {false, true}) {
    *release_ = false;
    FakeHttpServer host;
    ::setenv("VELTRIMAK_MODEL_HOST_URL", host.url().c_str(), 1);
    // A local copy of the shared pointer, so the handler can capture it by value and see the flag
    // raised at the end of the round.
    auto stop = release_;
    host.on("GET", kConfiguredPath, [silent, stop](const httplib::Request&, httplib::Response& res) {
      if (silent)
        silent_after_head(res, stop, 4096);
      else
        trickle(res, 400, 1024, 10ms, true, stop);
    });
    auto running = start(kConfigured);  // the default, long waits
    // Cancelling before the download has registered itself would return an error, so the test
    // waits for the temporary file first.
    ASSERT_TRUE(wait_for_file(temp(kConfigured)));
    if (!silent) {
      // 700 ms is time for at most about 70 of the 400 pieces, so progress has moved while the
      // download is still running.
      std::this_thread::sleep_for(700ms);  // one progress step at least
      auto s = state();
      EXPECT_GT(std::get<engine_state::Downloading>(s).progress, 0.0f);
      // The response declares 409600 bytes, and that length is used in place of the catalog's
      // size.
      EXPECT_EQ(std::get<engine_state::Downloading>(s).total_bytes, 400u * 1024u);
    }
    // Capturing starts before the cancel because both messages, the signal sent and the download
    // ended, are expected in this one log.
    testing::internal::CaptureStdout();
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(cancel_download(*engine_).has_value());
    auto done = running.get();
    const std::string log = testing::internal::GetCapturedStdout();
    // The bound is also shorter than the 10 s the silent handler holds on, so the cancel itself
    // must have ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);  // the long waits are minutes
    EXPECT_EQ(done.error(), "Descarga cancelada");
    EXPECT_NE(log.find("Señal de cancelación enviada"), std::string::npos);
    EXPECT_NE(log.find("Descarga cancelada por el usuario"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(temp(kConfigured)));
    // A cancel is not a failure: the state goes back to NotInstalled and does not become Error.
    EXPECT_EQ(state_name(state()), "NotInstalled");
    EXPECT_EQ(cancel_download(*engine_).error(), "No hay descarga en curso para cancelar");
    *release_ = true;
  }
}

TEST_F(DownloadTest, ANewDownloadOfTheSameModelTakesOverOnlyAfterTheEarlierLeft) {
  std::atomic<int> calls{0};
  const std::string body(50000, 'w');
  auto stop = release_;
  host_.on("GET", kConfiguredPath, [&calls, body, stop](const httplib::Request&, httplib::Response& res) {
    // The first request stalls after 1024 bytes and later ones get the whole body. The counter is
    // atomic because handlers may run on different server threads.
    if (calls++ == 0)
      silent_after_head(res, stop, 1024);
    else
      res.set_content(body, "application/octet-stream");
  });
  auto first = start(kConfigured);
  // The first download must already hold the temporary file, or the two would not compete for the
  // same path.
  ASSERT_TRUE(wait_for_file(temp(kConfigured)));
  // Nothing else releases the first download, whose waits are long, so this call has to cancel it
  // and let it leave before writing.
  auto second = download_model(*engine_, kConfigured);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(first.get().error(), "Descarga cancelada");
  // The first transfer sends 'm' and the second 'w', so an exact match shows that the two did not
  // mix in the shared temporary file.
  EXPECT_EQ(read_file(file(kConfigured)).value_or(""), body);
  EXPECT_FALSE(std::filesystem::exists(temp(kConfigured)));
  EXPECT_EQ(state_name(state()), "Ready");
  EXPECT_EQ(engine_->download_cancel->value, nullptr);
}

TEST_F(DownloadTest, AFailedDownloadOfAnotherModelLeavesTheConfiguredModelsState) {
  host_.reply("GET", kSmallPath, 404, "gone", "text/plain");
  for (bool installed : {true, false}) {
    if (installed) place_model(kConfigured);
    else std::filesystem::remove(file(kConfigured));
    // Active is neither of the two expected results, so the check passes only if the state is
    // worked out anew after the failure.
    set_state(engine_state::Active{});
    auto done = download_model(*engine_, kSmall);
    EXPECT_EQ(done.error(), "Error HTTP al descargar modelo: 404 Not Found");
    // The 404 belongs to the small model. The state speaks for the configured one, so it depends
    // on whether that file exists and the error goes only to the caller.
    EXPECT_EQ(state_name(state()), installed ? "Ready" : "NotInstalled");
  }
}

TEST_F(DownloadTest, ADownloadEndsInTheStateOfTheConfigurationInForce) {
  init_crypto(std::string(64, 'a'));  // the provider keys are stored encrypted
  host_.reply("GET", kSmallPath, 200, "GGUF small", "application/octet-stream");
  // One configuration and the state expected after kSmall has been downloaded. The download
  // succeeds in each case; only the configuration decides between Ready, NotInstalled and Error.
  struct Case {
    const char* what;
    AIProvider provider;
    const char* model;
    bool configured_installed;
    const char* openai_key;  // stored when not null
    const char* state;
    const char* error;  // the Error state's text
  };
  const Case cases[] = {
      {"the downloaded model is the configured one", AIProvider::Local, kSmall, false, nullptr,
       "Ready", ""},
      {"another local model, installed", AIProvider::Local, kConfigured, true, nullptr, "Ready",
       ""},
      {"another local model, missing", AIProvider::Local, kConfigured, false, nullptr,
       "NotInstalled", ""},
      {"a cloud provider without its key", AIProvider::OpenAI, "gpt-4o-mini", false, nullptr,
       "Error", "AI_PROVIDER_API_KEY_MISSING"},
      {"a cloud provider with a blank key", AIProvider::OpenAI, "gpt-4o-mini", false, "  ", "Error",
       "AI_PROVIDER_API_KEY_MISSING"},
      {"a cloud provider with its key", AIProvider::OpenAI, "gpt-4o-mini", false, "sk-o", "Ready",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Left over from the round before, this file would make download_model return early as already
    // installed.
    std::filesystem::remove(file(kSmall));
    std::filesystem::remove(file(kConfigured));
    if (c.configured_installed) place_model(kConfigured);
    {
      // The block gives the database lock back before the engine is configured and the download
      // runs, so neither has to wait for this thread.
      auto db = lock_db(*db_);
      if (c.openai_key)
        ASSERT_TRUE(set_setting(*db, "ai_openai_api_key", c.openai_key).has_value());
      else
        ASSERT_TRUE(delete_settings(*db, {"ai_openai_api_key"}).has_value());
    }
    AIConfig config;
    config.provider = c.provider;
    config.model_id = c.model;
    configure_engine(*engine_, config);
    // Loading does not occur among the expected states, so a state left untouched would fail the
    // case.
    set_state(engine_state::Loading{});

    auto done = download_model(*engine_, kSmall);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_file(file(kSmall)).value_or(""), "GGUF small");
    const AIEngineState after = state();
    EXPECT_EQ(state_name(after), c.state);
    // The error column counts only when the state is Error; for the other states the empty text is
    // not compared.
    if (auto* e = std::get_if<engine_state::Error>(&after)) {
      EXPECT_EQ(e->message, c.error);
    }
  }
}

TEST_F(DownloadTest, UnknownIdsAndNoDownloadTouchNothing) {
  set_state(engine_state::Active{});
  // The id differs from kSmall only in case, so the catalog lookup has to be exact. No request may
  // be sent and the Active state must stay.
  EXPECT_EQ(download_model(*engine_, "qwen3-1.7b-q4_k_m").error(),
            "Modelo 'qwen3-1.7b-q4_k_m' no encontrado en el catálogo");
  EXPECT_EQ(cancel_download(*engine_).error(), "No hay descarga en curso para cancelar");
  EXPECT_EQ(state_name(state()), "Active");
  EXPECT_TRUE(host_.requests().empty());
}

}  // namespace
}  // namespace vk
