#include "lib/device_volume.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vk {

// Failures show the stored form rather than the struct's bytes.
void PrintTo(const MountKey& key, std::ostream* out) { *out << mount_key_text(key); }

namespace {

namespace fs = std::filesystem;

MountKey key(std::string mount_id, std::uint64_t unique_id, dev_t device,
             std::uint64_t disk_sequence, std::string source = {}) {
  return {std::move(mount_id), unique_id, disk_sequence, device, std::move(source)};
}

TEST(MountKeyText, StoredFormReadsBack) {
  const MountKey keys[] = {
      key("412", 2147484171, makedev(0, 61), 0),
      key("29", 0, makedev(7, 0), 17),
      key("0", 18446744073709551615u, makedev(259, 3), 0),
  };
  const char* texts[] = {"m1 412 2147484171 0:61 0", "m1 29 0 7:0 17",
                         "m1 0 18446744073709551615 259:3 0"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_EQ(mount_key_text(keys[i]), texts[i]);
    auto read = read_mount_key_text(texts[i]);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, keys[i]);
  }
  // The source is no part of the stored form.
  EXPECT_EQ(mount_key_text(key("5", 0, makedev(8, 1), 0, "/dev/sda1")), "m1 5 0 8:1 0");
}

TEST(MountKeyText, OtherTextsAreErrors) {
  for (const char* text :
       {"", "m1", "m2 412 0 0:61 0", "m1 412 0 0:61", "m1 412 0 0:61 0 9", "m1 412 0 061 0",
        "m1 412 0 0:61 0\n", " m1 412 0 0:61 0", "m1  412 0 0:61 0", "m1 0412 0 0:61 0",
        "m1 412 -1 0:61 0", "m1 412 0 0:61 x", "m1 4x2 0 0:61 0", "m1 412 0 0:61:2 0",
        "m1 412 18446744073709551616 0:61 0", "m1 412 0 :61 0"}) {
    auto read = read_mount_key_text(text);
    EXPECT_FALSE(read) << "'" << text << "' read as " << mount_key_text(*read);
    if (!read) {
      EXPECT_NE(read.error().find("Clave de montaje ilegible"), std::string::npos);
    }
  }
}

// One tmpfs after another at the same folder, as cards in turn in one
// reader: a file and its folder are on one mount, and the next card is on
// another even where the kernel hands it the first one's mount id again.
TEST(PathMountKey, CardsInTurnAtOneFolderAreOtherMounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  std::string pattern = (fs::temp_directory_path() / "vk_mount_key_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path at = dir / "tarjeta";
  fs::create_directories(at);
  EXPECT_FALSE(path_mount_key(dir / "nada"));
  const std::optional<MountKey> bare = path_mount_key(at);
  ASSERT_TRUE(bare);
  std::vector<MountKey> cards;
  for (const char* card : {"tarjetaA", "tarjetaB"}) {
    if (::mount(card, at.c_str(), "tmpfs", 0, "size=64k") != 0) {
      fs::remove_all(dir);
      GTEST_SKIP() << "mount is not allowed";
    }
    std::ofstream(at / "IMG_0001.JPG") << card;
    const std::optional<MountKey> folder = path_mount_key(at);
    const std::optional<MountKey> file = path_mount_key(at / "IMG_0001.JPG");
    ::umount2(at.c_str(), MNT_DETACH);
    ASSERT_TRUE(folder && file);
    EXPECT_EQ(*file, *folder);
    EXPECT_NE(*folder, *bare);
    EXPECT_TRUE(folder->source.empty());
    auto read = read_mount_key_text(mount_key_text(*folder));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, *folder);
    cards.push_back(*folder);
  }
  EXPECT_EQ(path_mount_key(at), bare);
  fs::remove_all(dir);
  // Where the kernel gives no unique mount id, the next card may take the
  // first one's id and device: the two cannot be told apart then.
  if (cards[0].unique_id == 0 && cards[0].mount_id == cards[1].mount_id &&
      cards[0].device == cards[1].device)
    GTEST_SKIP() << "this kernel gives no unique mount id";
  EXPECT_NE(cards[0], cards[1]);
}

}  // namespace
}  // namespace vk
