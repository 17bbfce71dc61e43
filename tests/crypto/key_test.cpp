#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "crypto/crypto.h"

namespace vk {
namespace {

std::string hex(const CryptoKey& key) {
  std::string out;
  for (auto b : key) out += fmt::format("{:02x}", b);
  return out;
}

// Expected values computed outside the program:
//   printf '%s' '/opt/veltrimak/veltrimak/home/ana/.configanapc-anaveltrimak-device-id-v1' |
//     sha256sum
//   printf '%s' "${id}veltrimak-local-key-salt-v1" | sha256sum
// A change here means every secret stored by earlier versions is lost.
TEST(LocalKey, DerivationFromFixedFactsIsPinned) {
  std::string id =
      device_id_from_parts("/opt/veltrimak/veltrimak", "/home/ana/.config", "ana", "pc-ana");
  EXPECT_EQ(id, "a175ce1378c79de4992489898ba584ffa89be3da39feb324caa99c2ab92df17a");
  EXPECT_EQ(hex(derive_key(id)),
            "7915a863514acfb1a658e3853b1a125c97865ecd8f418250d4d5ea56189f6edb");
  // With every fact missing only the label is hashed.
  EXPECT_EQ(device_id_from_parts("", "", "", ""),
            "3968af2ee9559aa4afe710491011706fad700c598c52dd9dfdda77c0f0fabf13");
}

std::string real_facts_id() {
  std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "veltrimak").string();
  passwd* pw = getpwuid(getuid());
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return device_id_from_parts(program, std::string(pw->pw_dir) + "/.config", pw->pw_name, host);
}

TEST(DeviceId, ComesFromTheSystemNotFromTheEnvironment) {
  std::string id = compute_device_id();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, real_facts_id());

  // A launcher that sets other values must not change the key.
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "USER", "LOGNAME", "HOSTNAME"}) {
    setenv(name, "/otro/valor", 1);
  }
  EXPECT_EQ(compute_device_id(), id);
}

TEST(Sha256, ShortAndFullDigests) {
  struct Case {
    std::string input;
    std::string full;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("\x00\x01", 2),
       "b413f47d13ee2fe6c845b2ee141af81de858df4ec549a58b7970bb96645bc8d2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_full_hex(c.input), c.full);
    EXPECT_EQ(sha256_hex(c.input), c.full.substr(0, 16));
  }
  // Digest bytes below 16 keep their leading zero.
  EXPECT_EQ(sha256_hex("39"), "0b918943df0962bc");
}

TEST(RandomBytes, GivesTheCountAskedForAndDiffersBetweenCalls) {
  EXPECT_TRUE(random_bytes(0).empty());
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vk
