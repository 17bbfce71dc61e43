// The real program under its own virtual display and session bus, with a
// seeded account link, a loopback Drive and Debian's rclone on an alias
// remote: a companion's queue is answered, a rule enabled remotely uploads,
// a remote pause holds a file back until the resume, the program's own
// take-over entry stays queued, a remote logout ends its polling, and a
// remote chat is answered by the assistant through a fake provider once this
// device accepted cloud use (a restored backup does not accept it for it).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "network/fake_http.h"
#include "quilm/fake_drive.h"
#include "rclone/support.h"
#include "records/json_conventions.h"
#include "storage/db.h"
#include "storage/sqlite.h"

extern char** environ;

namespace vk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " > /dev/null 2>&1").c_str()) == 0;
}

class RemoteControlProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("xvfb-run") || !on_path("dbus-run-session") || !on_path("rclone"))
      GTEST_SKIP() << "needs xvfb-run, dbus-run-session and rclone";
    data_ = home_.path() / ".config/Veltrimak";
    docs_ = home_.path() / "Documentos";
    remote_ = home_.path() / "remote";
    for (const fs::path& dir : {data_, docs_, remote_}) fs::create_directories(dir);
    test::write_file(data_ / "rclone.conf", "[dest]\ntype = alias\nremote = " + remote_.string() + "\n");
    env_ = {"HOME=" + home_.path().string(),
            "NO_COLOR=1",
            "NO_AT_BRIDGE=1",
            "VELTRIMAK_PROBE_ADDR=127.0.0.1:9",
            "VELTRIMAK_UPDATE_MANIFEST_URL=http://127.0.0.1:9/latest.json",
            "VELTRIMAK_GOOGLE_TOKEN_URL=http://127.0.0.1:9/token",
            "VELTRIMAK_GRAPH_API_URL=http://127.0.0.1:9",
            "VELTRIMAK_DROPBOX_API_URL=http://127.0.0.1:9",
            "VELTRIMAK_DRIVE_API_URL=" + drive_.url(),
            "VELTRIMAK_DRIVE_UPLOAD_URL=" + drive_.url()};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.starts_with("HOME=") || entry.starts_with("VELTRIMAK_") || entry.starts_with("APPDATA=") ||
          entry.starts_with("RCLONE_") || entry.starts_with("NO_COLOR="))
        continue;
      env_.push_back(entry);
    }
  }
  void TearDown() override {
    if (child_ > 0) stop_program();
  }

  // Runs `args` with the test's environment, its output into the log (its
  // standard output into `out` when given).
  pid_t spawn(std::vector<std::string> args, const fs::path* out_file = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = ::open((home_.path() / "run.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int answer =
        out_file ? ::open(out_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : out;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(answer, 1);
      ::dup2(out, 2);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    if (out_file) ::close(answer);
    return pid;
  }
  int run(std::vector<std::string> args) {
    int status = 0;
    ::waitpid(spawn(std::move(args)), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // What `args` prints on its standard output; its logs go to the log.
  std::string output_of(std::vector<std::string> args) {
    const fs::path out = home_.path() / "answer.txt";
    int status = 0;
    ::waitpid(spawn(std::move(args), &out), &status, 0);
    std::string text = test::read_file(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string log() { return test::read_file(home_.path() / "run.log"); }

  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  void start_program() {
    child_ = spawn({"dbus-run-session", "--", "xvfb-run", "-a", std::string(VK_BINARY_DIR) + "/veltrimak"});
    ASSERT_TRUE(wait_for([&] { return log().find("=== Veltrimak operativo ===") != std::string::npos; }, 60s))
        << log();
  }
  // The program among any others: the one whose HOME is ours.
  std::optional<pid_t> program_pid() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (test::read_file(entry.path() / "comm") != "veltrimak\n") continue;
      const std::string environment = test::read_file(entry.path() / "environ");
      if (environment.find(std::string("HOME=") + home_.path().string() + '\0') != std::string::npos)
        return std::stoi(name);
    }
    return std::nullopt;
  }
  void stop_program() {
    if (auto pid = program_pid()) ::kill(*pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 150 && ::waitpid(child_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (::waitpid(child_, &status, WNOHANG) == 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, &status, 0);
    }
    child_ = -1;
  }

  static long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // The link as a sign-in leaves it (a plain record reads like an encrypted
  // one), with `more_rows` of app_settings after it.
  void seed_link(const std::string& more_rows = "") {
    auto db = open_plain_connection(data_ / "veltrimak.db");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(exec(*db, fmt::format("INSERT INTO app_settings (key, value) VALUES "
                                      "('quilm_tokens', '{{\"access_token\":\"seeded-at\",\"refresh_token\":\"rt\","
                                      "\"expires_at\":{}}}'){}",
                                      unix_now() + 7200, more_rows)));
  }

  std::optional<std::string> setting(const std::string& key) {
    auto db = open_plain_connection(data_ / "veltrimak.db");
    if (!db) return std::nullopt;
    auto row = Statement::prepare(*db, "SELECT value FROM app_settings WHERE key = ?1");
    if (!row || !row->bind_text(1, key) || row->step().value_or(Step::Done) != Step::Row) return std::nullopt;
    return row->column_text(0).value_or("");
  }

  // Leaves `commands` for the program and waits for the replies of these
  // ids; null when they did not come within the time.
  Json ask(const Json& commands, std::chrono::milliseconds limit = 12s) {
    std::vector<std::string> ids;
    for (const Json& c : commands) ids.push_back(c["id"]);
    drive_.set("command_queue.json", Json{{"commands", commands}}.dump());
    Json replies;
    wait_for(
        [&] {
          for (const auto& file : drive_.files()) {
            if (file.name != "response_queue.json") continue;
            Json parsed = Json::parse(file.content, nullptr, false);
            if (parsed.is_discarded() || parsed["responses"].size() != ids.size()) return false;
            for (std::size_t i = 0; i < ids.size(); ++i)
              if (parsed["responses"][i]["id"] != ids[i]) return false;
            replies = parsed["responses"];
            return true;
          }
          return false;
        },
        limit);
    return replies;
  }
  // True once the reply file holds a reply to `id`.
  bool replied(const std::string& id, std::chrono::milliseconds limit = 12s) {
    return wait_for(
        [&] {
          for (const auto& file : drive_.files())
            if (file.name == "response_queue.json" && file.content.find("\"" + id + "\"") != std::string::npos)
              return true;
          return false;
        },
        limit);
  }
  Json queue_now() {
    for (const auto& file : drive_.files())
      if (file.name == "command_queue.json") return Json::parse(file.content, nullptr, false);
    return Json();
  }

  test::TempDir home_;
  test::FakeDrive drive_;
  fs::path data_, docs_, remote_;
  std::vector<std::string> env_;
  pid_t child_ = -1;
};

TEST_F(RemoteControlProgram, ACompanionDrivesTheRunningProgram) {
  const std::string invoke = std::string(VK_BINARY_DIR) + "/veltrimak-invoke";
  const Json rule = {{"rule",
                      {{"id", "r1"},
                       {"name", "Documentos"},
                       {"source_path", docs_.string()},
                       {"targets", Json::array({{{"id", "t1"},
                                                 {"remote_name", "dest"},
                                                 {"remote_path", "Copia"},
                                                 {"protocol", "alias"},
                                                 {"display_name", "dest"}}})},
                       {"sync_mode", "realtime"},
                       {"strategy", "copy"},
                       {"filter_preset", "none"},
                       {"custom_excludes", Json::array()},
                       {"encryption_enabled", false},
                       {"enabled", false},
                       {"conflict_strategy", "keep_local"}}}};
  ASSERT_EQ(run({invoke, "save_sync_rule", rule.dump()}), 0) << log();
  // One take-over of this device's own.
  ASSERT_NO_FATAL_FAILURE(seed_link(fmt::format(
      ", ('quilm_own_logout_tokens', '[\"own-token\"]'), ('quilm_linked_at', '{}')", unix_now() - 60)));
  start_program();
  EXPECT_NE(log().find("Quilm poller iniciado"), std::string::npos);

  // A rule disabled at start, enabled remotely, uploads a dropped file.
  const auto asked = Clock::now();
  Json replies = ask(Json::array({{{"id", "e1"}, {"type", "toggle_rule"}, {"payload", R"({"rule_id":"r1","enabled":true})"}}}));
  ASSERT_FALSE(replies.is_null()) << "no answer within 12 s\n" << log();
  EXPECT_LE(Clock::now() - asked, 12s);
  EXPECT_EQ(replies[0]["result"], Json::parse(R"({"enabled":true,"ok":true,"rule_id":"r1"})"));
  test::write_file(docs_ / "uno.txt", "uno");
  EXPECT_TRUE(wait_for([&] { return fs::exists(remote_ / "Copia/uno.txt"); }, 30s)) << log();

  // A remote pause holds a dropped file until the resume.
  replies = ask(Json::array({{{"id", "p1"}, {"type", "pause_sync"}}}));
  ASSERT_EQ(replies.size(), 1u) << log();
  test::write_file(docs_ / "dos.txt", "dos");
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(fs::exists(remote_ / "Copia/dos.txt")) << "copied while paused";
  replies = ask(Json::array({{{"id", "p2"}, {"type", "resume_sync"}}}));
  ASSERT_EQ(replies.size(), 1u) << log();
  EXPECT_TRUE(wait_for([&] { return fs::exists(remote_ / "Copia/dos.txt"); }, 30s)) << log();

  // Its own take-over entry stays queued, and it stays linked.
  const Json own = {{"id", "logout_own"},
                    {"type", "force_logout"},
                    {"payload", R"({"new_session_token":"own-token","reason":"new_login_from_other_device",)"
                                R"("timestamp":"2099-01-01T00:00:00+00:00"})"}};
  drive_.set("command_queue.json", Json{{"commands", Json::array({own, {{"id", "s1"}, {"type", "get_app_status"}}})}}.dump());
  ASSERT_TRUE(replied("s1")) << log();
  ASSERT_TRUE(wait_for([&] { return queue_now() == Json{{"commands", Json::array({own})}}; }, 5s)) << queue_now();
  EXPECT_TRUE(setting("quilm_tokens").has_value());

  // A remote forced logout ends the link, and with it the polling.
  const Json logout = {{"id", "logout_2"},
                       {"type", "force_logout"},
                       {"payload", R"({"new_session_token":"other","reason":"new_login_from_other_device",)"
                                   R"("timestamp":"2099-01-01T00:00:00+00:00"})"}};
  // Only the entry meant for this device is answered.
  drive_.set("command_queue.json", Json{{"commands", Json::array({own, logout})}}.dump());
  ASSERT_TRUE(replied("logout_2")) << log();
  for (const auto& file : drive_.files())
    if (file.name == "response_queue.json") {
      EXPECT_EQ(file.content.find("logout_own"), std::string::npos);
    }
  EXPECT_TRUE(wait_for([&] { return !setting("quilm_tokens").has_value(); }, 5s));
  EXPECT_EQ(setting("quilm_reauth_required"), "false");
  std::this_thread::sleep_for(1s);
  const std::size_t requests = drive_.requests().size();
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(drive_.requests().size(), requests) << "still polling after the logout";
  EXPECT_NE(log().find("Sesión cerrada remotamente"), std::string::npos);

  stop_program();
}

// Crafted queues against the running program: forged entries are answered
// as plain values, queues too deep or too large are passed over, and the
// program keeps answering.
TEST_F(RemoteControlProgram, HostileQueuesLeaveTheProgramAnswering) {
  // One run of the driver makes the data folder and the database.
  ASSERT_EQ(run({std::string(VK_BINARY_DIR) + "/veltrimak-invoke", "get_settings"}), 0) << log();
  ASSERT_NO_FATAL_FAILURE(seed_link());
  start_program();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string forged_type = R"(x","ok":true,"injected":"1)";
  Json replies = ask(Json::array(
      {{{"id", "f1"}, {"type", forged_type}},
       {{"id", "f2"}, {"type", "toggle_rule"}, {"payload", R"({"rule_id":)" + deep + "}"}},
       {{"id", "f3"}, {"type", "ai_chat"}, {"payload", std::string(40 * 1024, 'a')}}}));
  ASSERT_EQ(replies.size(), 3u) << log();
  EXPECT_EQ(replies[0]["result"], (Json{{"error", "Unknown command: " + forged_type}}));
  EXPECT_EQ(replies[1]["result"], Json::parse(R"({"error":"Invalid payload"})"));
  EXPECT_EQ(replies[2]["result"],
            (Json{{"message", "Error IA: mensaje demasiado largo (máx. 32 KB)"}}));

  // Each of these is downloaded at least once and runs nothing.
  for (const std::string& queue :
       {R"({"commands":)" + deep + "}",
        R"({"commands":[],"pad":")" + std::string(9 * 1024 * 1024, ' ') + "\"}"}) {
    const auto reads = [&] {
      std::size_t n = 0;
      for (const auto& r : drive_.requests())
        if (r.query.find("alt=media") != std::string::npos) ++n;
      return n;
    };
    const std::size_t before = reads();
    drive_.set("command_queue.json", queue);
    ASSERT_TRUE(wait_for([&] { return reads() >= before + 2; }, 15s)) << log();
    ASSERT_TRUE(program_pid().has_value()) << log();
  }
  replies = ask(Json::array({{{"id", "s1"}, {"type", "get_app_status"}}}));
  ASSERT_EQ(replies.size(), 1u) << log();
  EXPECT_TRUE(replies[0]["result"].contains("paused")) << replies;
  stop_program();
}

// A rule as the page or a backup writes it, copying to the alias remote.
Json rule_json(const std::string& id, const std::string& name, const fs::path& folder,
               bool enabled) {
  return {{"id", id},
          {"name", name},
          {"source_path", folder.string()},
          {"targets", Json::array({{{"id", "t-" + id},
                                    {"remote_name", "dest"},
                                    {"remote_path", "R-" + name},
                                    {"protocol", "alias"},
                                    {"display_name", "dest"},
                                    {"jbod_id", nullptr}}})},
          {"sync_mode", "realtime"},
          {"interval_minutes", nullptr},
          {"cron_expression", nullptr},
          {"strategy", "copy"},
          {"filter_preset", "none"},
          {"custom_excludes", Json::array()},
          {"encryption_enabled", false},
          {"enabled", enabled},
          {"conflict_strategy", "keep_local"}};
}

// A folder under /media for the length of a test, where one can be made.
class MediaFolder {
 public:
  MediaFolder() {
    root_ = fs::path("/media") / ("vk-test-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directories(root_ / "USB", ec);
    if (ec) {
      why_not_ = ec.message();
      root_.clear();
    }
  }
  ~MediaFolder() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  std::optional<fs::path> folder() const {
    return root_.empty() ? std::nullopt : std::optional<fs::path>(root_ / "USB");
  }
  const std::string& why_not() const { return why_not_; }

 private:
  fs::path root_;
  std::string why_not_;
};

// What comes through Drive opens no folder: a crafted backup restores only
// rules on the home's open folders or the user's volumes, a remote switch
// turns on only such a rule, and a rule left disabled opens nothing to the
// assistant.
TEST_F(RemoteControlProgram, ABackupAndARemoteSwitchOpenNoFolderOfTheirOwn) {
  const std::string invoke = std::string(VK_BINARY_DIR) + "/veltrimak-invoke";
  const fs::path home = home_.path();
  test::TempDir outside;
  test::write_file(home / ".ssh" / "id_ed25519", "clave");
  test::write_file(home / ".config" / "x" / "ajustes", "x");
  test::write_file(outside / "fuera.txt", "fuera");
  test::write_file(home / "Fotos" / "foto.jpg", "foto");
  test::write_file(home / "Notas" / "nota.txt", "nota");
  MediaFolder media;
  if (!media.folder())
    std::cout << "[ SKIPPED ROW ] no folder can be made under /media here (" << media.why_not()
              << "): the volume row is left out\n";

  // A rule on /etc saved, disabled, on the desktop, where that folder may be chosen.
  ASSERT_EQ(run({invoke, "save_sync_rule",
                 Json{{"rule", rule_json("etc-desk", "EtcEscritorio", "/etc", false)}}.dump()}),
            0)
      << log();
  ASSERT_NO_FATAL_FAILURE(seed_link());

  struct Row {
    std::string name;
    fs::path folder;
    enum { Refused, Stored, Missing } outcome;
  };
  std::vector<Row> rows = {
      {"etc", "/etc", Row::Refused},
      {"ssh", home / ".ssh", Row::Refused},
      {"config", home / ".config" / "x", Row::Refused},
      {"fuera", outside.path(), Row::Refused},
      {"falta", home / "Falta", Row::Missing},
      {"fotos", home / "Fotos", Row::Stored},
      {"notas", home / "Notas", Row::Stored},
  };
  if (media.folder()) rows.push_back({"usb", *media.folder(), Row::Stored});
  Json backup = {{"version", 1},
                 {"created_at", "2025-01-01T00:00:00+00:00"},
                 {"google_email", ""},
                 {"settings", Json::array()},
                 {"rules", Json::array()},
                 {"jbods", Json::array()},
                 {"cloud_accounts", Json::array()}};
  Json errors = Json::array();
  std::size_t stored = 0;
  for (const Row& row : rows) {
    backup["rules"].push_back(rule_json("b-" + row.name, row.name, row.folder, true));
    if (row.outcome == Row::Refused)
      errors.push_back("Rule '" + row.name + "': carpeta no permitida: " + row.folder.string() +
                       " (puede añadirse de nuevo desde el escritorio)");
    if (row.outcome == Row::Missing)
      errors.push_back("Rule '" + row.name + "': carpeta no encontrada: " + row.folder.string() +
                       " (restaurada desactivada)");
    if (row.outcome != Row::Refused) ++stored;
  }
  drive_.set("config_backup.json", backup.dump(2));

  // The page's road: the backup read from Drive, then restored as read.
  const std::string read = output_of({invoke, "read_config_backup"});
  ASSERT_EQ(Json::parse(read, nullptr, false)["rules"], backup["rules"]) << read << log();
  const std::string restored =
      output_of({invoke, "restore_config_backup", R"({"backup":)" + read + "}"});
  const Json result = Json::parse(restored, nullptr, false);
  ASSERT_TRUE(result.is_object()) << restored << log();
  EXPECT_EQ(result["rules_restored"], stored);
  EXPECT_EQ(result["errors"], errors);

  std::map<std::string, std::pair<std::string, bool>> kept;  // name: id, enabled
  {
    auto db = open_plain_connection(data_ / "veltrimak.db");
    ASSERT_TRUE(db) << db.error();
    auto query = Statement::prepare(*db, "SELECT name, id, source_path, enabled FROM sync_rules");
    ASSERT_TRUE(query);
    while (query->step().value_or(Step::Done) == Step::Row) {
      kept[query->column_text(0).value_or("")] = {query->column_text(1).value_or(""),
                                                  query->column_int64(3).value_or(-1) == 1};
    }
  }
  std::set<std::string> names;
  for (const auto& [name, rule] : kept) {
    names.insert(name);
    EXPECT_FALSE(rule.second) << name << " restored enabled";
  }
  std::set<std::string> expected = {"EtcEscritorio"};
  for (const Row& row : rows)
    if (row.outcome != Row::Refused) expected.insert(row.name);
  EXPECT_EQ(names, expected);

  // The missing folder turns up as a link to /etc: judged as it resolves
  // when the switch comes.
  fs::create_directory_symlink("/etc", home / "Falta");
  start_program();
  const auto toggle = [&](const std::string& command_id, const std::string& rule_id) {
    return Json{{"id", command_id},
                {"type", "toggle_rule"},
                {"payload", Json{{"rule_id", rule_id}, {"enabled", true}}.dump()}};
  };
  Json replies =
      ask(Json::array({toggle("on-etc", "etc-desk"), toggle("on-falta", kept["falta"].first),
                       toggle("on-fotos", kept["fotos"].first)}));
  ASSERT_EQ(replies.size(), 3u) << log();
  EXPECT_EQ(replies[0]["result"], (Json{{"error",
                                         "La carpeta de la regla no se puede activar a distancia: "
                                         "/etc. Actívala desde el escritorio."}}));
  EXPECT_EQ(replies[1]["result"],
            (Json{{"error", "La carpeta de la regla no se puede activar a distancia: " +
                                (home / "Falta").string() + ". Actívala desde el escritorio."}}));
  EXPECT_EQ(replies[2]["result"],
            (Json{{"enabled", true}, {"ok", true}, {"rule_id", kept["fotos"].first}}));
  EXPECT_TRUE(wait_for([&] { return fs::exists(remote_ / "R-fotos" / "foto.jpg"); }, 30s)) << log();

  // After a restart the refused rules are still off: the enabled one copies,
  // they send nothing.
  stop_program();
  start_program();
  test::write_file(home / "Fotos" / "otra.jpg", "otra");
  EXPECT_TRUE(wait_for([&] { return fs::exists(remote_ / "R-fotos" / "otra.jpg"); }, 30s)) << log();
  for (const char* never : {"R-EtcEscritorio", "R-falta", "R-notas", "R-usb"})
    EXPECT_FALSE(fs::exists(remote_ / never)) << never << " uploaded\n" << log();
  stop_program();

  // The assistant copies from enabled rules' folders only: neither /etc (a
  // disabled rule's) nor the restored, disabled Notas.
  ASSERT_EQ(run({invoke, "save_ai_config",
                 R"({"config":{"provider":"local","model_id":"","require_confirmation":false}})"}),
            0)
      << log();
  const std::string copied = output_of(
      {invoke, "--tool", "copy_files",
       Json{{"source_paths", "/etc/passwd,/etc/shadow," + (home / "Notas" / "nota.txt").string() +
                                 "," + (home / "Fotos" / "foto.jpg").string()},
            {"destination", (home / "Fotos" / "copias").string()}}
           .dump()});
  const Json tool = Json::parse(copied, nullptr, false);
  ASSERT_TRUE(tool.is_object()) << copied << log();
  const std::string message = tool.value("message", "");
  for (const std::string& refused : std::vector<std::string>{
           "/etc/passwd", "/etc/shadow", (home / "Notas" / "nota.txt").string()})
    EXPECT_NE(message.find(refused + ": ruta fuera de las carpetas sincronizadas"),
              std::string::npos)
        << message;
  EXPECT_FALSE(fs::exists(home / "Fotos" / "copias" / "passwd"));
  EXPECT_FALSE(fs::exists(home / "Fotos" / "copias" / "shadow"));
  EXPECT_FALSE(fs::exists(home / "Fotos" / "copias" / "nota.txt"));
  EXPECT_EQ(test::read_file(home / "Fotos" / "copias" / "foto.jpg"), "foto") << message;
}

TEST_F(RemoteControlProgram, ARemoteChatIsAnsweredByTheCloudProviderOnlyWithThisDevicesConsent) {
  // The provider answers every turn with the same text.
  test::FakeHttpServer provider;
  std::mutex seen_mutex;
  std::vector<std::string> prompts;
  provider.on("POST", "/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(seen_mutex);
      prompts.push_back(req.body);
    }
    const Json reply = {{"choices", {{{"message", {{"content", "Todo en orden, \"Paused\" no."}}}}}},
                        {"usage", {{"completion_tokens", 5}}}};
    res.set_content(reply.dump(), "application/json");
  });
  env_.push_back("VELTRIMAK_OPENAI_API_URL=" + provider.url());
  const std::string invoke = std::string(VK_BINARY_DIR) + "/veltrimak-invoke";
  // This device uses the local model and never accepted cloud use; an
  // OpenAI key is stored all the same.
  ASSERT_EQ(run({invoke, "save_ai_provider_api_key", R"({"provider":"openai","apiKey":"k-remote"})"}), 0) << log();
  ASSERT_NO_FATAL_FAILURE(seed_link());
  const Json backup = {
      {"version", 1},
      {"created_at", "2025-01-01T00:00:00+00:00"},
      {"google_email", ""},
      {"settings",
       Json::array({Json::array(
           {"ai_config",
            R"({"provider":"openai","model_id":"gpt-fake","cloud_privacy_acknowledged":true})"})})},
      {"rules", Json::array()},
      {"jbods", Json::array()},
      {"cloud_accounts", Json::array()}};
  const auto restore = [&] {
    const std::string answer =
        output_of({invoke, "restore_config_backup", Json{{"backup", backup}}.dump()});
    return Json::parse(answer, nullptr, false);
  };
  const auto stored_config = [&] {
    return Json::parse(setting("ai_config").value_or(""), nullptr, false);
  };
  const auto chat = [&](const std::string& id) {
    Json replies =
        ask(Json::array({{{"id", id}, {"type", "ai_chat"}, {"payload", "¿cómo va todo?"}}}), 30s);
    return replies.is_array() && !replies.empty() ? replies[0]["result"] : Json();
  };

  // The backup's choice of OpenAI is not taken here, and the result says so.
  Json restored = restore();
  EXPECT_EQ(restored["errors"],
            Json::array(
                {"ai_config: proveedor en la nube 'openai' (modelo 'gpt-fake') no restaurado: este "
                 "equipo no ha aceptado el aviso de privacidad; sigue con 'local' (modelo "
                 "'Qwen3-4B-Q4_K_M')"}))
      << restored.dump() << log();
  EXPECT_EQ(stored_config()["provider"], "local");
  EXPECT_EQ(stored_config()["cloud_privacy_acknowledged"], false);

  // Whatever writes a cloud provider without the consent, no prompt leaves.
  {
    auto db = open_plain_connection(data_ / "veltrimak.db");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(exec(
        *db, R"(UPDATE app_settings SET value = '{"provider":"openai","model_id":"gpt-fake"}' )"
             "WHERE key = 'ai_config'"));
  }
  start_program();
  EXPECT_EQ(chat("c0"), Json::parse(R"({"message":"Error IA: AI_CLOUD_PRIVACY_ACK_REQUIRED"})"))
      << log();
  stop_program();
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_TRUE(prompts.empty());
  }

  // Once this device accepted cloud use, the restore takes the provider.
  ASSERT_EQ(run({invoke, "save_ai_config",
                 R"({"config":{"provider":"local","cloud_privacy_acknowledged":true}})"}),
            0)
      << log();
  restored = restore();
  EXPECT_EQ(restored["errors"], Json::array()) << restored.dump() << log();
  EXPECT_EQ(stored_config()["provider"], "openai");
  EXPECT_EQ(stored_config()["model_id"], "gpt-fake");
  start_program();
  const Json answered = chat("c1");
  ASSERT_FALSE(answered.is_null()) << "no answer within 30 s\n" << log();
  EXPECT_EQ(answered, Json::parse(R"({"message":"Todo en orden, \"Paused\" no."})")) << log();

  std::lock_guard lock(seen_mutex);
  ASSERT_FALSE(prompts.empty());
  // Parsed and written again, so that escapes in the body do not hide the texts.
  const std::string prompt = Json::parse(prompts.front()).dump();
  EXPECT_NE(prompt.find("¿cómo va todo?"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Total rules: 0, Online: yes, Paused: no"), std::string::npos) << prompt;
  stop_program();
}

}  // namespace
}  // namespace vk
