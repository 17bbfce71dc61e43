/*
 * Drives check_desktop_update against a local HTTP server and checks both the returned state and
 * what is kept in the settings. The manifest address comes from an environment variable, which the
 * fixture points at the server; a test sets the next reply with `serve` and then runs `check`.
 * Problems with fetching or reading the manifest end up in last_error of a successful result,
 * whereas an unsupported phase fails the call itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/log_capture.h"
#include "desktop_update/desktop_update.h"
#include "desktop_update/fake_server.h"
#include "network/reply_limits.h"
#include "storage/settings.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// The values are pasted in without JSON escaping, so they must not contain quotes or backslashes.
std::string manifest(const std::string& phase, const std::string& version,
                     const std::string& label = "Nueva") {
  return R"({"phase":")" + phase + R"(","version":")" + version + R"(","label":")" + label +
         R"(","download_url":"https://r/setup.exe","published_at":"2025-06-01"})";
}

// The handler runs on the server's side while the test changes the reply, so status and body are
// shared under the mutex. `requests` is atomic because tests read it without taking the lock.
class CheckTest : public test::UpdateDbTest {
 protected:
  void SetUp() override {
    UpdateDbTest::SetUp();
    server.routes().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      std::lock_guard lock(mutex);
      res.status = status;
      res.set_content(body, "application/json");
    });
    server.routes().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      // Sends the start of a body and then goes quiet, so the client has a connection and a reply
      // under way and can only be stopped by its limit on the whole transfer.
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        sink.write("{", 1);
        std::this_thread::sleep_for(5s);
        return false;
      });
    });
    server.start();
    ::setenv("VELTRIMAK_UPDATE_MANIFEST_URL", server.url("/latest.json").c_str(), 1);
  }

  // Both values change under one lock, so a request cannot be answered with the new status and the
  // old body.
  void serve(int new_status, std::string new_body) {
    std::lock_guard lock(mutex);
    status = new_status;
    body = std::move(new_body);
  }

  // For checks whose call should succeed, even if last_error is set. On failure it records the
  // error and returns a default state; tests that expect the call to fail use check_desktop_update
  // directly.
  DesktopUpdateState check(bool force = true) {
    auto state = check_desktop_update(*shared, force);
    EXPECT_TRUE(state.has_value()) << state.error();
    return state.value_or(DesktopUpdateState{});
  }

  test::FakeServer server;
  std::mutex mutex;
  int status = 200;
  std::string body;
  std::atomic<int> requests{0};
};

TEST_F(CheckTest, ManifestVariantsEndInTheStoredState) {
  // Without an error_prefix the check must leave last_error unset and log no update failure.
  struct Case {
    const char* label;
    int status;
    std::string body;
    bool available;
    std::optional<std::string> error_prefix;
  };
  // The build counts as alfa 0.18.0. A higher version wins whatever its phase, which is why rc
  // passes with 0.20.0; phases are compared when the versions are equal, so beta 0.18.0 is newer
  // too. The oversized case adds only blanks, which are allowed after a manifest, so its size is
  // the one thing wrong with it.
  const std::vector<Case> cases = {
      {"newer", 200, manifest("beta", "0.19.0"), true, std::nullopt},
      {"same as the build", 200, manifest("alfa", "0.18.0"), false, std::nullopt},
      {"byte-order mark", 200, "\xEF\xBB\xBF" + manifest("final", "0.18.0"), true, std::nullopt},
      {"phase with blanks beats alfa", 200, manifest(" Beta ", "0.18.0"), true, std::nullopt},
      {"rc with a higher version", 200, manifest("rc", "0.20.0"), true, std::nullopt},
      {"array form", 200, R"(["beta","0.19.0","B","https://r/s","p"])", true, std::nullopt},
      {"trailing blanks", 200, manifest("beta", "0.19.0") + " \n", true, std::nullopt},
      {"not found", 404, "nope", false, "UPDATE_MANIFEST_HTTP_404"},
      {"unavailable", 503, "", false, "UPDATE_MANIFEST_HTTP_503"},
      {"bad json", 200, "{\"phase\":", false, "UPDATE_MANIFEST_INVALID: "},
      {"trailing data", 200, manifest("beta", "0.19.0") + "x", false, "UPDATE_MANIFEST_INVALID: "},
      {"no published_at", 200,
       R"({"phase":"beta","version":"0.19.0","label":"B","download_url":"https://r/s"})", false,
       "UPDATE_MANIFEST_INVALID: "},
      {"null label", 200,
       R"({"phase":"beta","version":"0.19.0","label":null,"download_url":"u","published_at":""})",
       false, "UPDATE_MANIFEST_INVALID: "},
      {"repeated member", 200,
       R"({"phase":"beta","phase":"beta","version":"0.19.0","label":"B","download_url":"u","published_at":""})",
       false, "UPDATE_MANIFEST_INVALID: "},
      {"label of blanks", 200, manifest("beta", "0.19.0", "   "), false,
       "UPDATE_MANIFEST_INCOMPLETE"},
      {"larger than a manifest may be", 200,
       manifest("beta", "0.19.0") + std::string(kUpdateManifestMaxBytes, ' '), false,
       "UPDATE_MANIFEST_INVALID: respuesta demasiado grande"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A failed check keeps the release found earlier, so without this reset the 404 case would
    // still report the update left by the case before it.
    ASSERT_TRUE(store_update_check(db(), {}).has_value());  // start from "nothing newer"
    serve(c.status, c.body);
    test::LogCapture log;
    DesktopUpdateState state = check();
    // Ends the capture before the assertions, so that their own output is not collected with the
    // log.
    const std::string text = log.text();
    EXPECT_EQ(state.update_available, c.available);
    if (c.error_prefix) {
      ASSERT_TRUE(state.last_error.has_value());
      EXPECT_TRUE(state.last_error->starts_with(*c.error_prefix)) << *state.last_error;
      // These codes stand alone and are compared whole; the INVALID ones carry a detail after the
      // colon, so the prefix is enough.
      if (*c.error_prefix == "UPDATE_MANIFEST_INCOMPLETE" || c.status != 200) {
        EXPECT_EQ(*state.last_error, *c.error_prefix);
      }
      EXPECT_NE(text.find("Autoupdate desktop: " + *state.last_error), std::string::npos) << text;
    } else {
      EXPECT_EQ(state.last_error, std::nullopt);
      EXPECT_EQ(text.find("Autoupdate desktop"), std::string::npos);
    }
  }
}

TEST_F(CheckTest, NewerReleaseIsStoredAsReceivedAndSurvivesAFailedCheck) {
  serve(200, R"({"phase":" Beta ","version":"0.19.0","label":" B ","download_url":" https://r/s ","published_at":""})");
  DesktopUpdateState state = check();
  EXPECT_TRUE(state.update_available);
  EXPECT_EQ(state.latest_label, "B");
  EXPECT_EQ(state.published_at, "");
  // Blanks are kept in the settings and trimmed when the state is built, hence " B " here and "B"
  // above.
  EXPECT_EQ(*get_setting(db(), kUpdateRemoteLabel), " B ");
  EXPECT_EQ(*get_setting(db(), kUpdateRemoteDownloadUrl), " https://r/s ");

  // The failure replaces only the error: the release stored by the first check is still offered.
  serve(503, "");
  state = check();
  EXPECT_TRUE(state.update_available);
  EXPECT_EQ(state.latest_version, "0.19.0");
  EXPECT_EQ(state.last_error, "UPDATE_MANIFEST_HTTP_503");

  serve(200, manifest("beta", "0.19.0"));
  EXPECT_EQ(check().last_error, std::nullopt);
}

// With the version equal to the build's, the phase has to decide, and rc has no place in that
// order. The old time set first shows that the failed call did not record itself as a check.
TEST_F(CheckTest, UnsupportedPhaseFailsTheCommandAndStoresNothing) {
  ASSERT_TRUE(set_setting(db(), kUpdateLastCheckedAt, "2020-01-01T00:00:00+00:00").has_value());
  serve(200, manifest("rc", "0.18.0"));
  auto state = check_desktop_update(*shared, true);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), "Fase de versión no soportada: rc");
  EXPECT_EQ(*get_setting(db(), kUpdateLastCheckedAt),
            std::optional<std::string>("2020-01-01T00:00:00+00:00"));
}

TEST_F(CheckTest, FreshCheckIsNotRepeatedUnlessForced) {
  serve(200, manifest("beta", "0.19.0"));
  DesktopUpdateState first = check(/*force=*/false);  // never checked: due
  EXPECT_EQ(requests.load(), 1);
  ASSERT_TRUE(first.checked_at.has_value());

  // The server now offers something newer, so a needless request would show up in the version as
  // well as in the count.
  serve(200, manifest("final", "0.20.0"));
  DesktopUpdateState cached = check(/*force=*/false);
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(cached.checked_at, first.checked_at);
  EXPECT_EQ(cached.latest_version, "0.19.0");

  DesktopUpdateState forced = check(/*force=*/true);
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(forced.latest_version, "0.20.0");

  // Putting the stored time years back makes the check due again, and the third request goes out
  // without force.
  ASSERT_TRUE(set_setting(db(), kUpdateLastCheckedAt, "2020-01-01T00:00:00Z").has_value());
  check(/*force=*/false);
  EXPECT_EQ(requests.load(), 3);
}

// Plain http is accepted for the numeric loopback address, where the connection then fails, but
// not for the name localhost; ftp is refused even there. Each case is a stored error, not a failed
// call.
TEST_F(CheckTest, UnreachableAndRefusedAddressesAreStoredFailures) {
  struct Case {
    std::string url;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/latest.json", "UPDATE_MANIFEST_UNREACHABLE: "},
      {"http://localhost:1/latest.json",
       "UPDATE_MANIFEST_UNREACHABLE: dirección no admitida (se exige https)"},
      {"ftp://127.0.0.1/latest.json", "UPDATE_MANIFEST_UNREACHABLE: dirección no admitida"},
  };
  // setenv affects the whole process and outlasts the test; SetUp points the variable back at the
  // server before each test of this fixture.
  for (const auto& c : cases) {
    ::setenv("VELTRIMAK_UPDATE_MANIFEST_URL", c.url.c_str(), 1);
    DesktopUpdateState state = check();
    ASSERT_TRUE(state.last_error.has_value()) << c.url;
    EXPECT_TRUE(state.last_error->starts_with(c.error_prefix)) << *state.last_error;
    EXPECT_EQ(state.manifest_url, c.url);
  }
}

TEST_F(CheckTest, StalledServerIsGivenUpAtTheTotalLimit) {
  ::setenv("VELTRIMAK_UPDATE_MANIFEST_URL", server.url("/stall").c_str(), 1);
  // Only the total time is shortened; the other limits keep their defaults.
  UpdateHttpLimits limits;
  limits.manifest_total = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto state = check_desktop_update(*shared, true, limits);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(state.has_value()) << state.error();
  // The bound lies well between the two, leaving a slow machine 2.5 s of slack while still
  // catching a client that waits for the server.
  EXPECT_LT(took, 3500ms);  // the 1 s limit, not the server's 5 s
  ASSERT_TRUE(state->last_error.has_value());
  // Running out of time in the middle of a reply counts as an invalid manifest, not as an
  // unreachable server.
  EXPECT_EQ(*state->last_error, "UPDATE_MANIFEST_INVALID: tiempo de espera agotado (1 s)");
}

}  // namespace
}  // namespace vk
