// "📤 Enviar al móvil" on marked files: the upload limit, links that lead
// elsewhere, and the memory a large upload costs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "inbox/telegram_adapter/explorer.h"
#include "inbox/telegram_adapter/inbox_fixture.h"

namespace vk::telegram {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t kAna = test::kApprovedUser;

// A file of `size` bytes that takes no room on the disk.
void sparse_file(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A fatal assertion leaves this helper but not the test that called it, which goes on after the
  // recorded failure.
  ASSERT_GE(fd, 0);
  // Extending an empty file this way writes no data, so a 300 MB file costs neither disk nor time.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// The process's resident and peak resident sizes, in bytes.
std::uint64_t status_bytes(std::string_view field) {
  // A line looks like "VmRSS:   1234 kB". The field is passed with its colon; stoull skips the
  // blanks, stops at the unit, and the kilobytes become bytes.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  // A field that is not found gives 0, which the caller must rule out before using it as a
  // baseline.
  return 0;
}

// One rule on docs_ makes that folder allowed. The tests place marks straight into the session, so
// a marked path need not come from a listing.
class SendToPhone : public test::InboxBotTest {
 protected:
  void SetUp() override {
    InboxBotTest::SetUp();
    docs_ = dir_ / "docs";
    fs::create_directories(docs_);
    add_rule("r1", "Docs", docs_);
  }
  void send_marked(std::vector<fs::path> marked) {
    {
      // The inner block releases the lock before the press is handled, because the handler works
      // on the same sessions.
      std::lock_guard lock(deps_.explorer_sessions->mutex);
      deps_.explorer_sessions->sessions[kAna].selected = std::move(marked);
    }
    handle_callback_query(
        deps_, test::FakeBotApi::press_from(
                   kAna, serialize_callback_action(cb::ActionSendToPhone{}))["callback_query"]);
  }
  // Names are in the order of the uploads, so tests can compare order and repeats too.
  std::vector<std::string> sent_names() {
    std::vector<std::string> names;
    for (auto& call : api_.calls("sendDocument"))
      names.push_back(call.params.at("document").at("filename"));
    return names;
  }

  fs::path docs_;
};

TEST_F(SendToPhone, FilesOverTheLimitAndLinksThatLeadOutsideAreNotSent) {
  touch(docs_ / "nota.txt", "nota");
  sparse_file(docs_ / "video.mp4", 300ull * 1024 * 1024);
  // The limit is inclusive: a file of exactly kMaxUploadBytes is sent, and one byte more is
  // refused.
  sparse_file(docs_ / "justo.bin", kMaxUploadBytes);
  sparse_file(docs_ / "uno_mas.bin", kMaxUploadBytes + 1);
  touch(data_ / "veltrimak.db", "db");
  touch(config_->inbox_dir / "recibido.pdf", "pdf");
  const fs::path other = dir_ / "otra";
  touch(other / "informe.pdf", "informe");
  add_rule("r2", "Otra", other);
  touch(dir_ / "fuera" / "secreto.txt", "secreto");

  struct Link {
    const char* name;
    fs::path target;
  };
  // The first five lead out of the allowed folders or to nothing and must be refused; the last
  // three resolve to places that may be sent from.
  const std::vector<Link> links = {
      {"passwd", "/etc/passwd"},
      {"base.db", data_ / "veltrimak.db"},
      {"secreto.txt", dir_ / "fuera" / "secreto.txt"},
      {"al_dir_fuera", dir_ / "fuera"},
      {"roto", dir_ / "no_existe"},
      {"alias_nota.txt", docs_ / "nota.txt"},                       // inside the same folder
      {"alias_informe.pdf", other / "informe.pdf"},                 // into another rule's folder
      {"alias_recibido.pdf", config_->inbox_dir / "recibido.pdf"},  // into the inbox
  };
  // Four files here and the eight links below make the 12 that the progress text announces, which
  // counts marks and not uploads.
  std::vector<fs::path> marked{docs_ / "nota.txt", docs_ / "video.mp4", docs_ / "justo.bin",
                               docs_ / "uno_mas.bin"};
  for (const Link& link : links) {
    fs::create_symlink(link.target, docs_ / link.name);
    marked.push_back(docs_ / link.name);
  }
  send_marked(marked);
  // Those that lead out of the allowed folders are named, and left alone.
  const auto outside = [&](const char* name) {
    return "\n⚠️ " + (docs_ / name).string() + ": ruta fuera de las carpetas sincronizadas";
  };

  // A link is sent under its target's name, so nota.txt appears twice: once for itself and once
  // for alias_nota.txt. Uploads keep the order of the marks.
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"nota.txt", "justo.bin", "nota.txt",
                                                    "informe.pdf", "recibido.pdf"}));
  const auto uploads = api_.calls("sendDocument");
  ASSERT_EQ(uploads.size(), 5u);
  EXPECT_EQ(uploads[1].params.at("document").at("size"), kMaxUploadBytes);
  EXPECT_EQ(uploads[3].params.at("document").at("bytes"), "informe");
  for (auto& upload : uploads) EXPECT_EQ(upload.params.at("chat_id"), std::to_string(kAna));
  // An account file holds a "root:" entry, so finding that text in any message would mean the
  // passwd link had been followed.
  EXPECT_EQ(everything_sent().find("root:"), std::string::npos);
  for (auto& upload : uploads)
    EXPECT_NE(upload.params.at("document").value("bytes", ""), "secreto");

  const auto edits = api_.calls("editMessageText");
  // One edit announces the sending and a second adds the reasons for what was left out.
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].params.at("text"), "📤 Enviando 12 archivo(s)...");
  // Files that are too large are given by name, the links by their own full path and never by
  // their target.
  EXPECT_EQ(edits[1].params.at("text"),
            "📤 Enviando 12 archivo(s)...\n"
            "⚠️ video.mp4: demasiado grande para Telegram (máx. 50 MB)\n"
            "⚠️ uno_mas.bin: demasiado grande para Telegram (máx. 50 MB)" +
                outside("passwd") + outside("base.db") + outside("secreto.txt") +
                outside("al_dir_fuera") + outside("roto"));
  // Without a parse mode, the dots and underscores of the paths need no escaping.
  EXPECT_FALSE(edits[1].params.contains("parse_mode"));
  EXPECT_TRUE(edits[1].params.at("reply_markup").at("inline_keyboard").empty());
  // The closing edit must not come before the last upload, or it would report on work still under
  // way.
  EXPECT_GE(edits[1].at, uploads.back().at);
}

TEST_F(SendToPhone, ALargeFileGoesWholeWithoutACopyInMemory) {
  // 45 MB that no page of zeros could stand in for.
  const fs::path video = docs_ / "video.mp4";
  std::uint64_t hash = test::kFnvBasis;
  {
    // Leaving this scope closes the file and frees the block, so neither weighs on the memory
    // measured below.
    std::ofstream out(video, std::ios::binary);
    std::mt19937_64 random(35);
    std::string block(1 << 20, '\0');
    for (int mb = 0; mb < 45; ++mb) {
      // The block's length is a multiple of 8, so the last copy ends exactly at its end.
      for (std::size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t r = random();
        std::memcpy(block.data() + i, &r, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      // The hash is carried from block to block, so the test itself never holds the whole file.
      hash = test::fnv1a(hash, block);
    }
  }
  // Start the peak afresh, so that it tells the upload alone.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::uint64_t idle = status_bytes("VmRSS:");
  ASSERT_GT(idle, 0u);
  send_marked({video});
  // Read straight after the sending, since the peak only grows and later work would be counted in.
  const std::uint64_t peak = status_bytes("VmHWM:");

  const auto uploads = api_.calls("sendDocument");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].params.at("document").at("size"), 45u << 20);
  // Matching size and hash show that the content arrived whole, without the test keeping the bytes
  // to compare.
  EXPECT_EQ(uploads[0].params.at("document").at("fnv"), hash);
  // Far less than the file: a copy of it in memory would pass the limit.
  EXPECT_LT(peak, idle + (16u << 20))
      << "idle " << (idle >> 20) << " MB, peak " << (peak >> 20) << " MB";
  // Nothing was left out, so the progress text is not edited a second time.
  EXPECT_EQ(count("editMessageText"), 1u);
}

}  // namespace
}  // namespace vk::telegram
