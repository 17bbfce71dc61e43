/*
 * Runs `install_desktop_update` from start to finish against a local server that hands out a shell
 * script as the installer, together with its detached signature. The fixture stores a release
 * pointing at that server, and the route handlers read the served body, signature and status under
 * a mutex, so a test can change them between installs. A successful install shows in three places:
 * the saved file, the argument file the script writes, and the exit code passed to the callback.
 * Refused or failed installs are checked by the absence of those traces and by the exact error
 * text.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_update/desktop_update.h"
#include "desktop_update/fake_server.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh Ed25519 key pair; signs like the publisher would.
class Signer {
 public:
  // Each construction generates a new key, so two signers never verify each other's signatures.
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}
  std::string public_hex() const {
    unsigned char raw[32];
    size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &size);
    std::string hex;
    // Two digits per byte keep leading zeros: byte 0x0a becomes "0a", and the 32 raw bytes give 64
    // characters.
    for (size_t i = 0; i < size; ++i) hex += fmt::format("{:02x}", raw[i]);
    return hex;
  }
  std::string sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 hashes internally, so the digest argument must stay null, and the data has to be
    // signed in the single `EVP_DigestSign` call below rather than in pieces.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    // An Ed25519 signature is always 64 bytes long, so the buffer needs no size query first.
    std::string sig(64, '\0');
    size_t size = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return sig;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison in the caller.
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test starts with a correctly signed "first" installer being served and a newer release
// stored, so a test only has to change the one thing it is about.
class InstallTest : public test::UpdateDbTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because `dir` and the database it creates are used below.
    UpdateDbTest::SetUp();
    args_file = dir / "installer-args.txt";
    server.routes().Get("/setup", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.status = installer_status;
      res.set_content(installer, "application/octet-stream");
    });
    server.routes().Get("/setup.sig", [this](const httplib::Request&, httplib::Response& res) {
      // Handlers run on the server's threads while the test thread may be changing these fields,
      // hence the lock in both places.
      std::lock_guard lock(mutex);
      // No signature is served as a 404, which is different from serving an empty or wrong one.
      if (!signature) {
        res.status = 404;
        return;
      }
      res.set_content(*signature, "application/octet-stream");
    });
    // The port exists only after this call, so the release address has to be stored later in this
    // method.
    server.start();
    options.public_key_hex = publisher.public_hex();
    // These folders are not created here; the install has to make them, and the first test checks
    // the permissions it gives them.
    options.updates_dir = dir / "cache" / "Veltrimak" / "updates";
    publish(script("first"));
    store_release(server.url("/setup"));
  }

  // A fake installer that writes its argument vector to `args_file`.
  std::string script(const std::string& tag) const {
    // The arguments go to a ".tmp" file that is then renamed, so `wait_for_args` never sees a
    // half-written file. Started with the single argument /S, the script leaves "/S\n". The tag
    // only makes two scripts differ in content.
    return "#!/bin/sh\n# " + tag + "\nprintf '%s\\n' \"$@\" > '" + args_file.string() +
           ".tmp' && mv '" + args_file.string() + ".tmp' '" + args_file.string() + "'\n";
  }

  void publish(const std::string& body, bool signed_too = true) {
    std::lock_guard lock(mutex);
    installer = body;
    // Body and signature change under the same lock, so one request never sees a half-finished
    // `publish`.
    signature = signed_too ? std::optional(publisher.sign(body)) : std::nullopt;
  }

  void store_release(const std::string& url) {
    ASSERT_TRUE(
        store_update_check(db(), {std::nullopt, DesktopUpdateManifest{"Beta", "0.19.0", "Beta",
                                                                      url, ""}})
            .has_value());
  }

  Result<void> install() {
    // The callback records the code instead of ending the process, which here would be the test
    // program itself.
    return install_desktop_update(*shared, options, [this](int code) { exit_codes.push_back(code); });
  }

  std::string wait_for_args() {
    // The installer runs as a separate process, so its output is polled for, up to 250 × 20 ms or
    // five seconds. On a timeout the result is an empty string.
    for (int i = 0; i < 250 && !fs::exists(args_file); ++i) std::this_thread::sleep_for(20ms);
    return read_file(args_file);
  }

  // Names in the updates folder, so nothing stray is left behind.
  std::vector<std::string> updates_listing() {
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error code overload a missing folder yields an empty listing instead of an
    // exception, so "never created" and "created but empty" look the same to the tests.
    for (const auto& e : fs::directory_iterator(options.updates_dir, ignored))
      names.push_back(e.path().filename().string());
    return names;
  }

  test::FakeServer server;
  Signer publisher;
  InstallOptions options;
  fs::path args_file;
  // Guards `installer_status`, `installer` and `signature`, which the server's threads read.
  std::mutex mutex;
  int installer_status = 200;
  std::string installer;
  std::optional<std::string> signature;
  std::vector<int> exit_codes;
};

TEST_F(InstallTest, SignedInstallerIsSavedPrivatelyStartedWithSilentFlagAndTheAppExits) {
  ASSERT_TRUE(install().has_value());
  EXPECT_EQ(wait_for_args(), "/S\n");
  EXPECT_EQ(exit_codes, std::vector<int>{0});

  // The stored phase "Beta" is lower-cased and the dots of 0.19.0 become underscores.
  const fs::path saved = options.updates_dir / "Veltrimak_Setup_beta_0_19_0.exe";
  EXPECT_EQ(read_file(saved), script("first"));
  struct stat info {};
  ASSERT_EQ(::stat(saved.c_str(), &info), 0);
  // The mask drops the file type bits. The owner needs the execute bit for the file to be started;
  // group and others get nothing.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const fs::path& folder : {options.updates_dir, options.updates_dir.parent_path()}) {
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }

  // A second download of the same release replaces the file.
  fs::remove(args_file);
  publish(script("second"));
  ASSERT_TRUE(install().has_value());
  EXPECT_EQ(wait_for_args(), "/S\n");
  EXPECT_EQ(read_file(saved), script("second"));
  // Exactly one name also proves that no partial download is left beside the installer.
  EXPECT_EQ(updates_listing(), std::vector<std::string>{"Veltrimak_Setup_beta_0_19_0.exe"});
}

TEST_F(InstallTest, RefusedSignaturesStartNothingAndLeaveNothing) {
  Signer stranger;
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"no signature file", [&] { publish(script("x"), /*signed_too=*/false); },
       "UPDATE_INSTALL_LAUNCH: firma rechazada: firma del instalador no disponible (HTTP 404)"},
      {"signed by someone else",
       [&] {
         // `publish` takes and releases the mutex itself, so the lock below must come after it;
         // `std::mutex` cannot be locked twice by one thread.
         publish(script("x"));
         std::lock_guard lock(mutex);
         signature = stranger.sign(installer);
       },
       "UPDATE_INSTALL_LAUNCH: firma rechazada: la firma no corresponde"},
      {"installer changed after signing",
       [&] {
         publish(script("x"));
         std::lock_guard lock(mutex);
         // The signature still covers the shorter body. This added line is never meant to run,
         // since the install must refuse the file before starting it.
         installer += "rm -rf ~\n";
       },
       "UPDATE_INSTALL_LAUNCH: firma rechazada: la firma no corresponde"},
      {"truncated signature",
       [&] {
         publish(script("x"));
         std::lock_guard lock(mutex);
         // One byte short of 64, so the length is reported rather than a mismatch.
         signature->resize(63);
       },
       "UPDATE_INSTALL_LAUNCH: firma rechazada: la firma tiene 63 bytes en lugar de 64"},
      {"build without a publisher key",
       [&] {
         publish(script("x"));
         options.public_key_hex.clear();
       },
       "UPDATE_INSTALL_LAUNCH: firma rechazada: esta compilación no tiene clave pública"},
      {"malformed publisher key", [&] { options.public_key_hex = "zz"; },
       "UPDATE_INSTALL_LAUNCH: firma rechazada: la clave pública del editor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Two of the cases overwrite the key in `options`, so it is put back before each one.
    options.public_key_hex = publisher.public_hex();
    c.arrange();
    auto installed = install();
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().starts_with(c.error_prefix)) << installed.error();
    EXPECT_TRUE(exit_codes.empty());
    EXPECT_TRUE(updates_listing().empty()) << testing::PrintToString(updates_listing());
  }
  // A wrongly started script would write its file a little later, so the check waits once, after
  // all the cases.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(args_file));
}

TEST_F(InstallTest, DownloadFailuresHaveTheirCodes) {
  {
    std::lock_guard lock(mutex);
    installer_status = 404;
  }
  EXPECT_EQ(install().error(), "UPDATE_DOWNLOAD_HTTP_404");

  // Nothing is expected to listen on port 1, so the connection itself fails and the error carries
  // no HTTP status.
  store_release("http://127.0.0.1:1/setup");
  EXPECT_TRUE(install().error().starts_with("UPDATE_DOWNLOAD_FAILED: ")) << install().error();

  store_release("http://example.com/setup");
  EXPECT_EQ(install().error(),
            "UPDATE_DOWNLOAD_FAILED: dirección no admitida (se exige https): "
            "http://example.com/setup");
  EXPECT_TRUE(exit_codes.empty());
}

TEST_F(InstallTest, UpdatesFolderMustBeOurOwnRealFolder) {
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(options.updates_dir.parent_path());
  // The link sits exactly where the updates folder belongs. Following it would put the installer
  // in a place chosen by whoever made the link, so the target must stay empty.
  fs::create_symlink(dir / "elsewhere", options.updates_dir);
  auto installed = install();
  ASSERT_FALSE(installed.has_value());
  EXPECT_TRUE(installed.error().starts_with("UPDATE_DOWNLOAD_DIR: ")) << installed.error();
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(InstallTest, NothingNewerStoredIsNotAvailable) {
  // A check with neither error nor release empties the stored release that `SetUp` wrote.
  ASSERT_TRUE(store_update_check(db(), {}).has_value());
  EXPECT_EQ(install().error(), "UPDATE_NOT_AVAILABLE");
  // A stored release that is not newer than the build is not offered either.
  ASSERT_TRUE(store_update_check(db(), {std::nullopt, DesktopUpdateManifest{
                                                          "alfa", "0.18.0", "A",
                                                          server.url("/setup"), ""}})
                  .has_value());
  EXPECT_EQ(install().error(), "UPDATE_NOT_AVAILABLE");
}

TEST(InstallOptionsTest, DefaultFolderIsPerUser) {
  const char* home = std::getenv("HOME");
  // The value is copied because the `setenv` calls below may invalidate the pointer `getenv`
  // returned.
  const std::optional<std::string> saved_home = home ? std::optional<std::string>(home) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", "/home/u/.cachex", 1);
  EXPECT_EQ(default_install_options().updates_dir, fs::path("/home/u/.cachex/Veltrimak/updates"));
  ::setenv("XDG_CACHE_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/u", 1);
  // With the relative value ignored, the folder falls back to ".cache" under HOME.
  EXPECT_EQ(default_install_options().updates_dir, fs::path("/home/u/.cache/Veltrimak/updates"));
  ::unsetenv("XDG_CACHE_HOME");
  // HOME belongs to the whole test process, so later tests must find it as it was, including not
  // set at all.
  if (saved_home)
    ::setenv("HOME", saved_home->c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace vk
