/*
 * Runs the account commands by name with JSON arguments and checks where their effects land:
 * rclone's configuration, the pool's member table and the stored settings. A test writes a
 * configuration, seeds a pool, issues commands through call() and reads the result back with the
 * fixture's helpers. Servers that refuse or stay silent are played on loopback with shortened time
 * limits, so elapsed time and the log of rclone calls show what a command really asked. The rclone
 * program and the limits are global overrides, put back after each test.
 */
#include "commands/account_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "command_fixture.h"
#include "lib/app_paths.h"
#include "network/fake_http.h"
#include "rclone/config_commands.h"
#include "rclone/errors.h"
#include "rclone/paths.h"
#include "rclone/process.h"
#include "rclone/runner.h"
#include "rclone/support.h"
#include "rclone/testing.h"
#include "storage/accessors.h"
#include "storage/settings.h"

namespace vk {
namespace {

// Builds the token line of a remote's section. The access token arrives at the loopback server as
// the Bearer value, so a test chooses through it which account a remote belongs to.
std::string drive_token(const std::string& access_token) {
  return "token = {\"access_token\":\"" + access_token +
         "\",\"token_type\":\"Bearer\",\"refresh_token\":\"r\",\"expiry\":\"2030-01-01T00:00:00Z\"}\n";
}

// Accounts over Debian's rclone (or a script in its place) with the data
// folder under the fixture's HOME, and one loopback server playing Google's
// token endpoint and the providers' account APIs.
class AccountCommands : public testing_support::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // The base set-up has to come first, as these folders are made under the HOME it prepares.
    ASSERT_TRUE(ensure_data_dirs().has_value());
  }
  void TearDown() override {
    // These three overrides are not tied to the fixture object. Left in place, the next test in
    // the same process would run this one's script or inherit its short limits.
    set_rclone_program_for_testing({});
    set_account_creation_time_limit_for_testing(std::chrono::milliseconds(0));
    set_rclone_time_limits_for_testing(std::nullopt);
    CommandFixture::TearDown();
  }

  std::filesystem::path conf() const { return get_rclone_config_path(); }
  void write_conf(const std::string& text) { test::write_file(conf(), text); }

  // A script in rclone's place that appends each call's arguments to
  // $STATE/calls before `body` runs.
  void fake_rclone(const std::string& body) {
    // The arguments are joined by spaces, one line per call, which is the form the tests search
    // for, such as "about disk: --json". The script ends with the status of `body`, or with
    // rclone's own where `body` uses exec.
    set_rclone_program_for_testing(test::write_script(
        dir_ / "fake-rclone", "STATE='" + dir_.string() + "'\necho \"$@\" >> \"$STATE/calls\"\n" + body));
  }
  // Empty while the script has not run, which lets a test prove that rclone was never started.
  std::string calls() { return test::read_file(dir_ / "calls"); }
  // Debian's rclone for everything but the space query of remotes that
  // would need the network.
  void rclone_offline_for_clouds() {
    // The choice goes by the remote's name, not its type, so a remote that should answer must have
    // a name starting with local, alias or disk.
    fake_rclone(R"sh(if [ "$1" = about ]; then case "$2" in local*|alias*|disk*) ;; *) echo "about: offline" >&2; exit 1;; esac; fi
exec rclone "$@"
)sh");
  }

  // Goes through the rclone program set at that moment: with a script in place the dump is logged
  // among the calls, and it fails unless the script passes it on. A failure is reported with
  // EXPECT, since ASSERT cannot be used in a function that returns a value, and gives an empty
  // object.
  Json dump() {
    auto d = config_dump(state_->rclone);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error());
    Json out = Json::object();
    if (d)
      for (const auto& [name, settings] : *d) {
        Json section = Json::object();
        for (const auto& [k, v] : settings) section[k] = v;
        out[name] = section;
      }
    return out;
  }
  // The remote the last add created with `prefix`; empty when there is none.
  std::string added(const std::string& prefix) {
    // Names are visited in sorted order and the first match wins, so the result is certain only
    // while one remote has this prefix.
    const Json all = dump();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (it.key().starts_with(prefix + "_")) return it.key();
    return {};
  }
  // The rows are inserted directly, so a member need not exist in rclone's configuration and the
  // orders may have gaps. The new pool is taken to be jbod_1, which holds as long as it is the
  // first one. A failed ASSERT leaves this helper, not the test that called it.
  void pool_with_members(const std::vector<std::pair<std::string, int>>& members) {
    ASSERT_TRUE(call("create_jbod", R"({"name":"Pool"})").has_value());
    for (const auto& [name, order] : members) {
      auto statement = Statement::prepare(
          db(), "INSERT INTO jbod_members (jbod_id, remote_name, fill_order) VALUES ('jbod_1', ?1, ?2)");
      ASSERT_TRUE(statement.has_value());
      ASSERT_TRUE(statement->bind_text(1, name).has_value());
      ASSERT_TRUE(statement->bind_int64(2, order).has_value());
      ASSERT_TRUE(statement->run().has_value());
    }
  }
  // A remote outside the pool and a failed read both give nullopt.
  std::optional<std::uint32_t> fill_order(const std::string& remote) {
    auto members = get_jbod_members(db(), "jbod_1");
    if (!members) return std::nullopt;
    for (const auto& m : *members)
      if (m.remote_name == remote) return m.fill_order;
    return std::nullopt;
  }
  std::string setting(const std::string& key) {
    auto value = get_setting(db(), key);
    return value && *value ? **value : "<none>";
  }

  // Keeps a configuration password in the developer's own environment from reaching the rclone
  // runs.
  test::ScopedEnv no_password{"RCLONE_CONFIG_PASS", std::nullopt};
  test::ScopedEnv client_id{"VELTRIMAK_GOOGLE_CLIENT_ID", "client-id.apps"};
  test::ScopedEnv client_secret{"VELTRIMAK_GOOGLE_CLIENT_SECRET", "GOCSPX-secret-value"};
  // Must stay above the four URL variables: members are built in order of declaration and those
  // values need api.url(). Destruction runs backwards, so the variables go before the server does.
  test::FakeHttpServer api;
  test::ScopedEnv token_url{"VELTRIMAK_GOOGLE_TOKEN_URL", api.url() + "/token"};
  test::ScopedEnv drive_url{"VELTRIMAK_DRIVE_API_URL", api.url()};
  test::ScopedEnv graph_url{"VELTRIMAK_GRAPH_API_URL", api.url()};
  test::ScopedEnv dropbox_url{"VELTRIMAK_DROPBOX_API_URL", api.url()};
};

TEST_F(AccountCommands, AddedLocalAccountIsListedWithSpaceAndPool) {
  const auto disk = dir_ / "disk";
  std::filesystem::create_directories(disk);
  write_conf("[disk]\ntype = alias\nremote = " + disk.string() +
             "\n\n[secret]\ntype = crypt\nremote = disk:x\npassword = x\n\n"
             "[ftpdown]\ntype = ftp\nhost = 127.0.0.1\nport = 1\n\n");
  // The gap is deliberate: a new member gets the highest order plus one, 5 + 1 = 6, and not the
  // member count, 3.
  pool_with_members({{"x", 0}, {"y", 1}, {"z", 5}});

  // "localdisk" is the form's name for the provider. It stays in the remote's name while the
  // stored type becomes "local", and the empty nounc field is dropped instead of being written as
  // an empty setting.
  ASSERT_EQ(call("add_cloud_account", R"({"provider":"localdisk","config":{"copy_links":"true","nounc":""}})"),
            Answer("null"));
  const std::string name = added("localdisk");
  ASSERT_FALSE(name.empty()) << dump().dump();
  EXPECT_EQ(name.size(), std::string("localdisk_").size() + 8);
  // The search starts at 10, the length of "localdisk_", so just the eight random characters have
  // to be lowercase hex digits.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 10), std::string::npos) << name;
  EXPECT_EQ(dump()[name]["type"], Json("local"));
  EXPECT_EQ(dump()[name]["copy_links"], Json("true"));
  EXPECT_FALSE(dump()[name].contains("nounc"));
  EXPECT_EQ(fill_order(name), 6u);

  ASSERT_TRUE(call("toggle_cloud_account", R"({"remoteName":"disk","enabled":false})").has_value());
  auto listed = call("get_cluster_info");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const Json accounts = Json::parse(*listed);
  ASSERT_EQ(accounts.size(), 3u) << *listed;  // the crypt wrapper is left out
  std::map<std::string, Json> by_name;
  for (const Json& a : accounts) by_name[a["remote_name"]] = a;

  const Json& local = by_name.at(name);
  EXPECT_EQ(local["provider"], Json("local"));
  EXPECT_EQ(local["display_name"], Json(name));
  EXPECT_EQ(local["connected"], Json(true));
  EXPECT_GT(local["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(local["enabled"], Json(true));
  EXPECT_EQ(local["jbod_id"], Json("jbod_1"));

  // Disabling an account hides nothing: it is still listed, with its flag off. Its pool is null
  // because disk was never made a member.
  EXPECT_EQ(by_name.at("disk")["enabled"], Json(false));
  EXPECT_EQ(by_name.at("disk")["jbod_id"], Json(nullptr));
  const Json& down = by_name.at("ftpdown");
  EXPECT_EQ(down["connected"], Json(false));
  EXPECT_EQ(down["used_bytes"], Json(0));
  // The FTP remote is shown by its host, where the local one above falls back to its own name.
  EXPECT_EQ(down["display_name"], Json("127.0.0.1"));

  // Listing has a side effect: the names shown are stored as a JSON array, again without the crypt
  // wrapper.
  Json names = Json::parse(setting("all_remote_names"));
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(std::count(names.begin(), names.end(), Json("secret")), 0);
}

// Debian's rclone refuses to ask a memory remote for its space, as it does
// for any backend without a space query: that account is listed as one whose
// space is unknown, while one whose server is not there stays plainly
// unconnected. Both keep the warning in the log.
TEST_F(AccountCommands, ABackendWithoutSpaceQueryIsNotListedAsDown) {
  const auto disk = dir_ / "disk";
  std::filesystem::create_directories(disk);
  write_conf(
      "[mem]\ntype = memory\n\n[ftpdown]\ntype = ftp\nhost = 127.0.0.1\nport = 1\n\n"
      "[disk]\ntype = alias\nremote = " +
      disk.string() + "\n");
  // Has to exist before the command runs, as the warnings checked at the end are written during
  // the listing.
  test::LogCapture log;
  auto listed = call("get_cluster_info");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::map<std::string, Json> by_name;
  for (const Json& a : Json::parse(*listed)) by_name[a["remote_name"]] = a;
  ASSERT_EQ(by_name.size(), 3u) << *listed;

  const Json& mem = by_name.at("mem");
  EXPECT_EQ(mem["connected"], Json(false));
  EXPECT_EQ(mem["space_unsupported"], Json(true));
  EXPECT_EQ(mem["used_bytes"], Json(0));
  EXPECT_EQ(mem["total_bytes"], Json(0));
  const Json& down = by_name.at("ftpdown");
  EXPECT_EQ(down["connected"], Json(false));
  EXPECT_EQ(down["space_unsupported"], Json(false));
  const Json& local = by_name.at("disk");
  EXPECT_EQ(local["connected"], Json(true));
  EXPECT_EQ(local["space_unsupported"], Json(false));

  const std::string text = log.text();
  EXPECT_NE(test::line_with(text, "Error consultando espacio de 'mem': "), "") << text;
  EXPECT_NE(test::line_with(text, "Error consultando espacio de 'ftpdown': "), "") << text;
  // An account without a space query counts as not connected in this total, so mem and ftpdown are
  // both left out of the 1.
  EXPECT_NE(test::line_with(text, "Clúster: 3 cuentas, 1 conectadas"), "") << text;
}

// `rclone serve webdav` of an empty folder on a free port: a WebDAV server
// that tells no quota, so `rclone about` answers "{}".
class ServedWebdav {
 public:
  // Starts the server and waits up to 200 x 50 ms = 10 s for it to take connections. Neither a
  // failed start nor a timeout is reported here, so a test has to check accepts() before relying
  // on the server.
  explicit ServedWebdav(const std::filesystem::path& root) {
    port_ = free_port();
    ProcessRequest request;
    request.program = "rclone";
    request.args = {"serve", "webdav", root.string(), "--addr", address()};
    request.discard_output = true;
    auto child = start_process(request);
    if (child) pid_ = child->pid;
    for (int i = 0; i < 200 && !accepts(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~ServedWebdav() {
    // The negative number addresses the whole process group led by the child, so helpers it
    // started end too. Without the guard, the initial -1 would turn into a signal to process 1.
    if (pid_ > 0) ::kill(-pid_, SIGTERM);
  }
  // A copy would signal the same group a second time when destroyed, perhaps after its number had
  // been reused.
  ServedWebdav(const ServedWebdav&) = delete;
  ServedWebdav& operator=(const ServedWebdav&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // A completed connection is proof enough that the server listens; it is closed again without
  // sending a request.
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port_);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Socket addresses hold port and address in network byte order, hence htons here and ntohs
    // when the port is read back.
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
  }
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding to port 0 makes the kernel choose an unused port, and getsockname then tells which
    // one it was.
    sockaddr_in addr = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  int port_ = 0;
  pid_t pid_ = -1;
};

// A server that answers its space query without a total (rclone serve
// webdav: "{}") tells no space: listed as answering, its space unknown,
// never "0 of 0".
TEST_F(AccountCommands, AnAnswerWithoutATotalIsAnUnknownSpace) {
  const auto served = dir_ / "served";
  std::filesystem::create_directories(served);
  ServedWebdav webdav(served);
  ASSERT_TRUE(webdav.accepts()) << "rclone serve webdav did not start";
  const auto disk = dir_ / "disk";
  std::filesystem::create_directories(disk);
  write_conf("[dav]\ntype = webdav\nurl = http://" + webdav.address() +
             "\nvendor = other\n\n[disk]\ntype = alias\nremote = " + disk.string() + "\n");
  auto listed = call("get_cluster_info");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::map<std::string, Json> by_name;
  for (const Json& a : Json::parse(*listed)) by_name[a["remote_name"]] = a;
  const Json& dav = by_name.at("dav");
  // Here the query itself succeeded and merely brought no figures, so the account counts as
  // connected. The memory remote in the earlier test has the same unknown space but connected
  // false, because there the query failed.
  EXPECT_EQ(dav["connected"], Json(true));
  EXPECT_EQ(dav["space_unsupported"], Json(true));
  EXPECT_EQ(dav["total_bytes"], Json(0));
  const Json& local = by_name.at("disk");
  EXPECT_EQ(local["connected"], Json(true));
  EXPECT_EQ(local["space_unsupported"], Json(false));
  EXPECT_GT(local["total_bytes"].get<std::uint64_t>(), 0u);
}

// A WebDAV account whose server takes connections and never answers, beside
// a local one, with the query limit shortened to 1 s: adding it and both
// listings end, and each command asks the dead server for its space once.
TEST_F(AccountCommands, ADeadServerCostsEachCommandOneTimeLimit) {
  set_rclone_time_limits_for_testing(RcloneTimeLimits{
      std::chrono::seconds(1), std::chrono::seconds(30), std::chrono::seconds(60)});
  const test::DeadPort server(test::DeadServer::Silent);
  const auto disk = dir_ / "disk";
  std::filesystem::create_directories(disk);
  write_conf("[disk]\ntype = alias\nremote = " + disk.string() + "\n");
  // Passes everything on to the real rclone; the script is there for its log of calls.
  fake_rclone("exec rclone \"$@\"\n");
  pool_with_members({{"disk", 0}});
  // Counts the space queries for one remote since the test began. The log is never cleared, so the
  // expected number goes from 0 to 1 to 2 as the commands follow one another.
  const auto about_runs = [&](const std::string& remote) {
    const std::string all = calls(), needle = "about " + remote + ": --json";
    int n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  };
  const auto within = [](auto&& command) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = command();
    // A wide bound that a loaded machine can still meet. That the server is asked once is shown by
    // the call counts, not by the clock.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    return answer;
  };

  auto saved = within([&] {
    return call("add_cloud_account", R"({"provider":"webdav","config":{"url":")" + server.url() +
                                         R"(/dav","vendor":"other"}})");
  });
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // Kept, and said not to answer; its one listing ran out of time, so the
  // command asked it nothing more. (The name is read from the answer: a
  // configuration dump may itself run out of the 1 s on a loaded machine.)
  const Json answer = Json::parse(*saved);
  const std::string dead = answer.value("remote_name", "");
  ASSERT_TRUE(dead.starts_with("webdav_")) << *saved;
  EXPECT_NE(test::read_file(conf()).find("[" + dead + "]"), std::string::npos);
  // An account that answers gives "null"; this object appears when the check after saving fails.
  // The account is kept all the same, and the advice carries the limit that ran out.
  EXPECT_EQ(answer, (Json{{"remote_name", dead},
                          {"answers", false},
                          {"advice", rclone_timeout_text(std::chrono::seconds(1))}}));
  // Pins the check to a single cheap listing: one level, folders alone, no types or times, and no
  // repeated low-level tries that would multiply the wait.
  EXPECT_NE(calls().find("lsjson " + dead +
                         ": --max-depth 1 --dirs-only --no-mimetype "
                         "--no-modtime --low-level-retries 1 --config"),
            std::string::npos)
      << calls();
  EXPECT_EQ(about_runs(dead), 0);
  // disk already holds order 0, and a server that does not answer still gets its place in the
  // pool.
  EXPECT_EQ(fill_order(dead), 1u);

  test::LogCapture log;
  auto pools = within([&] { return call("get_jbods"); });
  ASSERT_TRUE(pools.has_value()) << pools.error();
  EXPECT_EQ(about_runs(dead), 1);
  const Json members = Json::parse(*pools)[0]["members"];
  // Members come in fill order, so disk is first. Its real figures show that the silent neighbour
  // does not spoil the others.
  ASSERT_EQ(members.size(), 2u) << *pools;
  EXPECT_EQ(members[0]["remote_name"], Json("disk"));
  EXPECT_GT(members[0]["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(members[1]["remote_name"], Json(dead));
  EXPECT_EQ(members[1]["total_bytes"], Json(0));

  auto accounts = within([&] { return call("get_cluster_info"); });
  ASSERT_TRUE(accounts.has_value()) << accounts.error();
  EXPECT_EQ(about_runs(dead), 2);
  // Compares the flag with whether this is disk, so every other account must be unconnected.
  for (const Json& account : Json::parse(*accounts))
    EXPECT_EQ(account["connected"], Json(account["remote_name"] == "disk")) << account.dump();
  const std::string text = log.text();
  EXPECT_NE(test::line_with(text, "Error consultando espacio de '" + dead +
                                      "': Error ejecutando rclone about: " +
                                      rclone_timeout_text(std::chrono::seconds(1))),
            "")
      << text;
}

// The members are asked side by side: six servers that never answer cost
// the listings one time limit (5 s here), not six, and each is named in a
// warning.
TEST_F(AccountCommands, SilentMembersCostTheListingsOneTimeLimit) {
  set_rclone_time_limits_for_testing(RcloneTimeLimits{
      std::chrono::seconds(5), std::chrono::seconds(30), std::chrono::seconds(60)});
  // One silent socket serves all six remotes, each of which opens its own connections to it.
  const test::DeadPort server(test::DeadServer::Silent);
  std::string conf;
  std::vector<std::pair<std::string, int>> members;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "silent" + std::to_string(i);
    conf += "[" + name + "]\ntype = webdav\nurl = " + server.url() + "/dav\nvendor = other\n\n";
    members.emplace_back(name, i);
  }
  write_conf(conf);
  pool_with_members(members);
  test::LogCapture log;
  for (const char* command : {"get_jbods", "get_cluster_info"}) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = call(command);
    ASSERT_TRUE(answer.has_value()) << command << ": " << answer.error();
    // Asked one after another, six servers would take 6 x 5 s = 30 s and miss this bound; side by
    // side they take about 5 s plus the start of rclone.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << command;
  }
  const std::string text = log.text();
  for (const auto& [name, order] : members) {
    const std::string warning =
        "WARN zadurivud_ivo::commands: Error consultando espacio de '" + name +
        "': Error ejecutando rclone about: " + rclone_timeout_text(std::chrono::seconds(5));
    int lines = 0;
    // Counts every occurrence, since finding the warning once would not show that both listings
    // wrote it, nor that neither wrote it twice.
    for (auto at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1))
      ++lines;
    EXPECT_EQ(lines, 2) << name << "\n" << text;  // one per listing
  }
}

// The page's listing names every account from the configuration alone, at
// once beside a server that never answers; each account's figures come on
// their own, the silent one's after its one time limit, and the pools list
// their members without asking them.
TEST_F(AccountCommands, TheQuickListingAsksNoServerAndEachAccountAnswersOnItsOwn) {
  set_rclone_time_limits_for_testing(RcloneTimeLimits{
      std::chrono::seconds(2), std::chrono::seconds(30), std::chrono::seconds(60)});
  const test::DeadPort server(test::DeadServer::Silent);
  const auto disk = dir_ / "disk";
  std::filesystem::create_directories(disk);
  // nas points at a host that is never looked up: the account is disabled and the test reads just
  // its configuration. The crypt section is there to be left out.
  write_conf("[disk]\ntype = alias\nremote = " + disk.string() +
             "\n\n[secret]\ntype = crypt\nremote = disk:x\npassword = x\n\n"
             "[mudo]\ntype = webdav\nurl = " +
             server.url() +
             "/dav\nvendor = other\n\n"
             "[nas]\ntype = ftp\nhost = nas.example\nport = 1\n\n");
  fake_rclone("exec rclone \"$@\"\n");
  pool_with_members({{"mudo", 0}, {"disk", 1}});
  ASSERT_TRUE(call("toggle_cloud_account", R"({"remoteName":"nas","enabled":false})").has_value());

  const auto start = std::chrono::steady_clock::now();
  auto listed = call("list_cloud_accounts");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // The bound equals the query limit, so a listing that waited for the silent server even once
  // would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Accounts come sorted by name. Comparing parsed JSON leaves the order of keys within an account
  // open, but extra fields such as space figures would fail.
  EXPECT_EQ(
      Json::parse(*listed),
      Json::parse(
          R"([{"remote_name":"disk","provider":"alias","display_name":"disk","enabled":true,"jbod_id":"jbod_1"},)"
          R"({"remote_name":"mudo","provider":"webdav","display_name":"mudo","enabled":true,"jbod_id":"jbod_1"},)"
          R"({"remote_name":"nas","provider":"ftp","display_name":"nas.example","enabled":false,"jbod_id":null}])"));
  EXPECT_EQ(setting("all_remote_names"), R"(["disk","mudo","nas"])");

  auto pools = call("get_jbods", R"({"space":false})");
  ASSERT_TRUE(pools.has_value()) << pools.error();
  const Json members = Json::parse(*pools)[0]["members"];
  ASSERT_EQ(members.size(), 2u) << *pools;
  EXPECT_EQ(members[0]["remote_name"], Json("mudo"));
  EXPECT_EQ(members[0]["provider"], Json("webdav"));
  // This member is the local folder, which does report a size when asked. Its 0 therefore shows
  // that space:false skips healthy members too.
  EXPECT_EQ(members[1]["total_bytes"], Json(0));
  // The script logs all rclone calls, so the absence of both commands proves that neither listing
  // touched a server.
  EXPECT_EQ(calls().find("about "), std::string::npos) << "a server was asked:\n" << calls();
  EXPECT_EQ(calls().find("lsjson"), std::string::npos) << calls();

  auto local = call("get_cloud_account", R"({"remoteName":"disk"})");
  ASSERT_TRUE(local.has_value()) << local.error();
  const Json disk_info = Json::parse(*local);
  EXPECT_EQ(disk_info["connected"], Json(true));
  EXPECT_GT(disk_info["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(disk_info["jbod_id"], Json("jbod_1"));

  const auto asked = std::chrono::steady_clock::now();
  auto dead = call("get_cloud_account", R"({"remoteName":"mudo"})");
  ASSERT_TRUE(dead.has_value()) << dead.error();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
  EXPECT_EQ(Json::parse(*dead)["connected"], Json(false));
  // Enabled is the user's choice and connected is what the server did, so a silent account is
  // still enabled.
  EXPECT_EQ(Json::parse(*dead)["enabled"], Json(true));

  // secret is in the configuration but is a crypt wrapper, and otro does not exist. Both get the
  // same answer, as neither is an account to the user.
  for (const char* name : {"secret", "otro"}) {
    auto none = call("get_cloud_account", Json{{"remoteName", name}}.dump());
    ASSERT_FALSE(none.has_value()) << name;
    EXPECT_EQ(none.error(), std::string("Cuenta no configurada: '") + name + "'");
  }
}

// No configuration file is written at all here. The setting must become "[]" and not stay unset,
// so that names from an earlier listing would be replaced.
TEST_F(AccountCommands, NoRemotesListsNothingAndStoresAnEmptyList) {
  auto listed = call("get_cluster_info");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, "[]");
  EXPECT_EQ(setting("all_remote_names"), "[]");
  EXPECT_EQ(call("list_cloud_accounts"), Answer("[]"));
}

TEST_F(AccountCommands, FormSecretsAreObscuredOnlyWhereRcloneExpectsIt) {
  // Neither server answers: both accounts are kept all the same.
  ASSERT_TRUE(
      call(
          "add_cloud_account",
          R"({"provider":"ftp","config":{"host":"127.0.0.1","user":"u","pass":"s3cret pw","port":"2121","tls":""}})")
          .has_value());
  // An S3 key is not a password field to rclone, which reads it as written. Obscuring it would
  // send the wrong key.
  ASSERT_TRUE(
      call(
          "add_cloud_account",
          R"({"provider":"s3","config":{"provider":"Other","access_key_id":"AK","secret_access_key":"SK-plain","endpoint":"http://127.0.0.1:9"}})")
          .has_value());
  const Json all = dump();
  const Json ftp = all[added("ftp")];
  EXPECT_EQ(ftp["host"], Json("127.0.0.1"));
  EXPECT_EQ(ftp["port"], Json("2121"));
  EXPECT_FALSE(ftp.contains("tls"));
  const std::string stored = ftp["pass"].get<std::string>();
  // rclone's obscured form differs on every run because of a random start value, so it cannot be
  // compared with a fixed text. Revealing it again shows that rclone will recover the password.
  EXPECT_NE(stored, "s3cret pw");
  // The "--" matters because an obscured value may begin with a dash and would then be read as an
  // option.
  auto revealed = run_process({"rclone", {"reveal", "--", stored}, {}, std::nullopt});
  ASSERT_TRUE(revealed.has_value());
  EXPECT_EQ(revealed->stdout, "s3cret pw\n");
  EXPECT_EQ(all[added("s3")]["secret_access_key"], Json("SK-plain"));
}

TEST_F(AccountCommands, UnsafeNamesAndKeysRunNothing) {
  // The script would succeed if it were started, so each refusal must come from the command's own
  // checks and the log must stay empty.
  fake_rclone("exit 0\n");
  // A leading dash would make rclone read a key or name as an option, and a colon separates a
  // remote from its path. Capitals and spaces in keys are refused as well.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"provider":"ftp","config":{"--log-file":"/tmp/vk-evil"}})", "Clave de configuración no válida: '--log-file'"},
      {R"({"provider":"ftp","config":{"Pass":"x"}})", "Clave de configuración no válida: 'Pass'"},
      {R"({"provider":"ftp","config":{"host x":"x"}})", "Clave de configuración no válida"},
      {R"({"provider":"--config"})", "Nombre de remote no válido"},
      {R"({"provider":"a:b"})", "Nombre de remote no válido"},
  };
  for (const auto& [args, error] : cases) {
    auto answer = call("add_cloud_account", args);
    ASSERT_FALSE(answer.has_value()) << args;
    EXPECT_NE(answer.error().find(error), std::string::npos) << answer.error();
  }
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(std::filesystem::exists("/tmp/vk-evil"));
}

TEST_F(AccountCommands, OAuthProvidersGoThroughRcloneCreation) {
  // $4 is the type in "config create NAME TYPE", so dropbox fails and onedrive succeeds; any other
  // call fails. The ${...:+set} form notes that a password is present without writing it down. The
  // fixture clears that variable, so it must have been set by the command itself.
  fake_rclone(R"sh(if [ "$1 $2" = "config create" ]; then
  echo "PASS=${RCLONE_CONFIG_PASS:+set}" >> "$STATE/env"
  [ "$4" = dropbox ] && { echo "Failed to configure token: couldn't connect" >&2; exit 1; }
  exit 0
fi
exit 1
)sh");
  pool_with_members({});
  ASSERT_EQ(call("add_cloud_account", R"({"provider":"onedrive","tokens":{"access_token":"a"}})"), Answer("null"));
  const std::string first = calls().substr(0, calls().find('\n'));
  ASSERT_TRUE(first.starts_with("config create onedrive_")) << first;
  // "config create " is 14 characters long, and the name is 17: "onedrive_" with its 9 plus 8
  // random ones.
  const std::string name = first.substr(14, 17);
  // The whole line is compared, which also proves that the given token does not appear among the
  // arguments, where other processes could read it.
  EXPECT_EQ(first, "config create " + name + " onedrive --config " + get_rclone_config_path_text());
  EXPECT_EQ(test::read_file(dir_ / "env"), "PASS=set\n");
  EXPECT_EQ(fill_order(name), 0u);  // an empty first pool

  auto failed = call("add_cloud_account", R"({"provider":"dropbox"})");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), humanize_rclone_error("Failed to configure token: couldn't connect"));
}

// Debian's rclone has no MEGA backend. Its failure, at the first account
// (no rclone.conf yet), comes with the NOTICE that the file is not there:
// that "not found" is no advice.
TEST_F(AccountCommands, AProviderThisRcloneLacksIsNamedInItsOwnAdvice) {
  // The expected advice depends on the file being absent, as that is what makes rclone add its
  // notice.
  ASSERT_FALSE(std::filesystem::exists(conf()));
  auto failed = call("add_cloud_account", R"({"provider":"mega"})");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "El rclone instalado no incluye el proveedor 'mega'. Instala una versión de rclone que "
            "lo tenga o elige otro proveedor.");

  // The list comes from the installed program, so it leaves out mega just as the failure above
  // says. With an rclone that has this backend the test would fail.
  auto backends = call("list_rclone_backends");
  ASSERT_TRUE(backends.has_value()) << backends.error();
  const Json names = Json::parse(*backends);
  for (const char* name : {"drive", "onedrive", "dropbox", "s3", "ftp", "smb", "pcloud", "local",
                           "internetarchive", "zoho"})
    EXPECT_NE(std::find(names.begin(), names.end(), Json(name)), names.end()) << name << *backends;
  EXPECT_EQ(std::find(names.begin(), names.end(), Json("mega")), names.end()) << *backends;
}

TEST_F(AccountCommands, TheBackendListIsReadOnce) {
  fake_rclone("exec rclone \"$@\"\n");
  const auto first = call("list_rclone_backends");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(call("list_rclone_backends"), first);
  // The log holds exactly one line after two calls, so the second answer came from memory.
  EXPECT_EQ(calls(), "help backends --config " + get_rclone_config_path_text() + "\n");
}

// An FTP account on a port where nothing listens: rclone makes it without a
// word; the one listing after it is refused at once.
TEST_F(AccountCommands, AFormAccountThatDoesNotAnswerIsKeptAndSaysSo) {
  const test::DeadPort refused(test::DeadServer::Refused);
  // Drops the scheme, then takes what follows the last colon: the FTP form wants host and port as
  // separate fields.
  const std::string address = refused.url().substr(std::string("http://").size());
  const std::string port = address.substr(address.rfind(':') + 1);
  pool_with_members({});
  auto saved =
      call("add_cloud_account", R"({"provider":"ftp","config":{"host":"127.0.0.1","port":")" +
                                    port + R"(","user":"u","pass":"p"}})");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string name = added("ftp");
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(Json::parse(*saved),
            (Json{{"remote_name", name},
                  {"answers", false},
                  {"advice", "Problema de conexión. Se reintentará automáticamente."}}));
  EXPECT_EQ(dump()[name]["port"], Json(port));
  // The pool was empty, so the first member gets order 0 even though its server refuses
  // connections.
  EXPECT_EQ(fill_order(name), 0u);

  // A form account whose folder answers says nothing more.
  const auto disk = dir_ / "disk";
  std::filesystem::create_directories(disk);
  EXPECT_EQ(call("add_cloud_account",
                 R"({"provider":"alias","config":{"remote":")" + disk.string() + R"("}})"),
            Answer("null"));
}

// Reads the state letter from /proc. The program name stands in brackets and may itself contain
// spaces or brackets, so the last ')' is searched: in "42 (sleep) S 1" it is at 9 and the state at
// 11. A zombie counts as dead, since it has ended and merely waits to be collected, and so does a
// process without a stat file.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST_F(AccountCommands, SignInThatNeverEndsIsCancelledWithItsListener) {
  // The "listener" is a grandchild in rclone's process group.
  fake_rclone(R"sh(sleep 60 & echo $! > "$STATE/listener"; sleep 60
)sh");
  // One second is time enough for the script to note its listener's number, and far less than the
  // 60 s it would otherwise sleep. The same value appears in the message as "1 segundos".
  set_account_creation_time_limit_for_testing(std::chrono::milliseconds(1000));
  const auto start = std::chrono::steady_clock::now();
  auto answer = call("add_cloud_account", R"({"provider":"pcloud"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            "La autorización de la cuenta no se completó en 1 segundos y se canceló. Inténtalo de nuevo.");
  const pid_t listener = std::stoi(test::read_file(dir_ / "listener"));
  // The listener is not a child of this process and cannot be waited for, so it is polled for up
  // to 100 x 20 ms = 2 s while the signal takes effect.
  for (int i = 0; i < 100 && process_alive(listener); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(process_alive(listener));
}

TEST_F(AccountCommands, DriveFromTokensAndTheDuplicateRefusal) {
  rclone_offline_for_clouds();
  // No refresh can succeed, so the stored access tokens are used as they are. The server answers
  // "other" with a capitalised spelling of the address and everyone else with the lowercase one.
  api.reply("POST", "/token", 500, "{}");
  api.on("GET", "/drive/v3/about", [](const httplib::Request& req, httplib::Response& res) {
    const std::string who = req.get_header_value("Authorization") == "Bearer other" ? "Ana@Example.com"
                                                                                     : "ana@example.com";
    res.set_content(R"({"user":{"emailAddress":")" + who + R"("}})", "application/json");
  });
  api.reply("GET", "/v1.0/me", 200, R"({"mail":"ana@example.com"})");
  // Neither remote may block the new account: ms has the same address but is a OneDrive, and upper
  // is a Drive whose address differs in capitals.
  write_conf("[ms]\ntype = onedrive\n" + drive_token("ms") + "\n[upper]\ntype = drive\n" +
             drive_token("other") + "\n");
  pool_with_members({});

  // The capital D shows that the provider is recognised whatever its case. Without tokens Drive is
  // not created through rclone's own sign-in; the user gets the hint instead.
  auto hint = call("add_cloud_account", R"({"provider":"Drive"})");
  ASSERT_FALSE(hint.has_value());
  EXPECT_EQ(hint.error(), std::string(drive_scope_hint()));
  auto bad = call("add_cloud_account", R"({"provider":"drive","tokens":{"access_token":1}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Formato de tokens inválido: ")) << bad.error();
  // Both refusals happen before rclone is started.
  EXPECT_EQ(calls(), "");

  // Another type and another letter case are other accounts.
  const std::string tokens =
      R"("tokens":{"access_token":"at-1","refresh_token":"rt-1","expires_at":1},"config":{"--x":"y"})";
  ASSERT_EQ(call("add_cloud_account", R"({"provider":"drive",)" + tokens + "}"), Answer("null"));
  const std::string first = added("drive");
  ASSERT_FALSE(first.empty());
  const Json section = dump()[first];
  EXPECT_EQ(section["type"], Json("drive"));
  EXPECT_EQ(section["client_id"], Json("client-id.apps"));
  // The token that was handed in is the one stored, now in rclone's own layout, next to the client
  // id taken from the environment.
  EXPECT_NE(section["token"].get<std::string>().find(R"("access_token":"at-1")"), std::string::npos);
  EXPECT_EQ(fill_order(first), 0u);

  // The same tokens lead to the same address as the remote just added, so the second attempt is a
  // true duplicate.
  auto duplicate = call("add_cloud_account", R"({"provider":"drive",)" + tokens + "}");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error(), "Esta cuenta (ana@example.com) ya está conectada. No se permiten duplicados.");
  std::vector<std::string> drives;
  const Json all = dump();
  for (auto it = all.begin(); it != all.end(); ++it)
    if (it.key().starts_with("drive_")) drives.push_back(it.key());
  // A refused account must leave nothing behind, neither a section in the configuration nor a row
  // in the pool.
  EXPECT_EQ(drives, std::vector<std::string>{first});
  auto members = get_jbod_members(db(), "jbod_1");
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(members->size(), 1u);
}

TEST_F(AccountCommands, ToggleKeepsTheDisabledList) {
  struct Step {
    std::string name;
    bool enabled;
    std::string stored;
  };
  // The list keeps the order in which names were disabled. Disabling twice adds no second entry,
  // enabling "b" leaves "B" alone because names are compared exactly, and enabling an unlisted
  // name is no error.
  const Step steps[] = {
      {"a", false, R"(["a"])"},   {"a", false, R"(["a"])"},    {"B", false, R"(["a","B"])"},
      {"b", true, R"(["a","B"])"}, {"nobody", true, R"(["a","B"])"}, {"a", true, R"(["B"])"},
  };
  for (const Step& s : steps) {
    const std::string args = Json{{"remoteName", s.name}, {"enabled", s.enabled}}.dump();
    ASSERT_EQ(call("toggle_cloud_account", args), Answer("null"));
    EXPECT_EQ(setting("disabled_remotes"), s.stored) << s.name << " " << s.enabled;
  }
  // Enabling takes out all copies of a name, so a list that already holds duplicates is put right.
  ASSERT_TRUE(set_setting(db(), "disabled_remotes", R"(["x","y","x"])").has_value());
  ASSERT_EQ(call("toggle_cloud_account", R"({"remoteName":"x","enabled":true})"), Answer("null"));
  EXPECT_EQ(setting("disabled_remotes"), R"(["y"])");
  // A stored value that is not a list of texts counts as empty and is overwritten. One wrong entry
  // is enough: in the last case the valid "a" is lost as well.
  for (const std::string broken : {"not json", R"({"a":1})", R"(["a",1])"}) {
    ASSERT_TRUE(set_setting(db(), "disabled_remotes", broken).has_value());
    ASSERT_EQ(call("toggle_cloud_account", R"({"remoteName":"z","enabled":false})"), Answer("null"));
    EXPECT_EQ(setting("disabled_remotes"), R"(["z"])") << broken;
  }
  // Without "enabled" the command fails; it does not assume a direction.
  EXPECT_FALSE(call("toggle_cloud_account", R"({"remoteName":"z"})").has_value());
}

TEST_F(AccountCommands, RemovalTakesTheRemoteOutOfRcloneAndItsPool) {
  write_conf("[keep]\ntype = local\n\n[gone]\ntype = local\n\n");
  // ghost has a row in the pool but no section in the configuration, like a remote deleted outside
  // the program.
  pool_with_members({{"keep", 0}, {"gone", 1}, {"ghost", 2}});
  ASSERT_EQ(call("toggle_cloud_account", R"({"remoteName":"gone","enabled":false})"), Answer("null"));

  ASSERT_EQ(call("remove_cloud_account", R"({"remoteName":"gone"})"), Answer("null"));
  const Json all = dump();
  EXPECT_FALSE(all.contains("gone"));
  EXPECT_TRUE(all.contains("keep"));
  EXPECT_FALSE(fill_order("gone").has_value());
  EXPECT_EQ(fill_order("keep"), 0u);
  // Removal does not touch the list of disabled names, so an account added later under the same
  // name would start out disabled.
  EXPECT_EQ(setting("disabled_remotes"), R"(["gone"])");

  // rclone refuses every removal: a remote it no longer lists still loses its
  // membership, one it still lists keeps everything.
  fake_rclone(R"sh(if [ "$1 $2" = "config delete" ]; then echo "ERROR : config file is read-only" >&2; exit 1; fi
exec rclone "$@"
)sh");
  ASSERT_EQ(call("remove_cloud_account", R"({"remoteName":"ghost"})"), Answer("null"));
  EXPECT_FALSE(fill_order("ghost").has_value());
  auto refused = call("remove_cloud_account", R"({"remoteName":"keep"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("read-only"), std::string::npos) << refused.error();
  // The membership goes after rclone has let go of the remote, not before. Otherwise a refused
  // removal would leave an account configured but outside its pool.
  EXPECT_EQ(fill_order("keep"), 0u);
  EXPECT_TRUE(dump().contains("keep"));
}

TEST_F(AccountCommands, RcloneProbeAndDuplicateCleanUp) {
  auto version = call("check_rclone");
  ASSERT_TRUE(version.has_value()) << version.error();
  // The answer is a JSON string, so it has to be parsed before its start can be compared.
  EXPECT_TRUE(Json::parse(*version).get<std::string>().starts_with("rclone v")) << *version;

  rclone_offline_for_clouds();
  api.reply("POST", "/token", 500, "{}");
  // Both Drive remotes get the same address whatever their token, which makes them duplicates of
  // one account.
  api.reply("GET", "/drive/v3/about", 200, R"({"user":{"emailAddress":"same@x"}})");
  write_conf("[d1]\ntype = drive\n" + drive_token("t1") + "\n[d2]\ntype = drive\n" + drive_token("t2") +
             "\n[l]\ntype = local\n\n");
  // The answer is the number of remotes removed: d1 stays, d2 goes. The local remote has no
  // address to compare and is not counted.
  EXPECT_EQ(call("cleanup_duplicate_accounts"), Answer("1"));
  const Json all = dump();
  EXPECT_TRUE(all.contains("d1"));
  EXPECT_FALSE(all.contains("d2"));
}

}  // namespace
}  // namespace vk
