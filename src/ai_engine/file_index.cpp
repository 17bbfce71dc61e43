#include "ai_engine/file_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <utility>

#include "ai_engine/file_index_detect.h"
#include "ai_engine/file_index_writer.h"
#include "lib/files.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "storage/rules.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOrchestratorTarget = "zadurivud_ivo::orchestrator";

std::string utc_text(std::time_t when) {
  std::tm utc{};
  if (gmtime_r(&when, &utc) == nullptr) return {};
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &utc);
  return std::string(buffer, n);
}

// A link is never indexed as what it points at, nor is a file reached
// through a link below the rule's folder (`top`, when the rule is known).
bool is_plain_file(const fs::path& path, const std::optional<fs::path>& top) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return !top || reached_without_links(*top, path);
}

std::optional<fs::path> rule_folder(Database& db, std::string_view rule_id) {
  auto rules = load_enabled_rule_sources(db);
  if (!rules) return std::nullopt;
  for (const RuleSource& rule : *rules) {
    if (rule.rule_id == rule_id) return fs::path(rule.source_path);
  }
  return std::nullopt;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Up to kDetectBytes from the start of the file; none when it cannot be
// read. `expected` is the size the file had when it was opened: once that
// much is in, the read that would only report the end is spared.
std::optional<std::size_t> read_head(int fd, std::size_t expected,
                                     std::array<char, kDetectBytes>& head) {
  std::size_t filled = 0;
  while (filled < head.size()) {
    const ssize_t n = ::read(fd, head.data() + filled, head.size() - filled);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled >= expected) break;
  }
  return filled;
}

// The path opened for reading with its file status, in one look at the file
// system for the usual readable file. Opening does not wait on a FIFO, takes
// no terminal and follows no link in the last step; anything but a regular
// file is refused afterwards. A file that exists but cannot be opened still
// has its status.
struct OpenedFile {
  FileDescriptor fd;
  struct stat info;
};

std::optional<OpenedFile> open_regular(const fs::path& path) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  OpenedFile file{FileDescriptor(::open(path.c_str(), flags)), {}};
  const bool known = file.fd.get() >= 0 ? ::fstat(file.fd.get(), &file.info) == 0
                                        : ::lstat(path.c_str(), &file.info) == 0;
  if (!known || !S_ISREG(file.info.st_mode)) return std::nullopt;
  return file;
}

}  // namespace

Result<FileFacts> read_file_facts(const fs::path& path) {
  std::optional<OpenedFile> file = open_regular(path);
  if (!file) return fail("No es un archivo válido");
  const struct stat& info = file->info;
  FileFacts facts;
  const std::optional<std::string> name = last_component(path);
  facts.filename = name ? utf8_lossy(*name) : std::string();
  facts.full_path = lossy_path(path);
  std::optional<std::string_view> extension;
  if (name) extension = name_extension(*name);
  if (extension && !is_valid_utf8(*extension)) extension.reset();
  if (extension) facts.extension = unicode_lower(*extension);
  facts.modified_at = utc_text(info.st_mtim.tv_sec);
  facts.size_bytes = static_cast<std::uint64_t>(info.st_size);
  facts.is_image = is_image_extension(facts.extension);
  facts.is_document = is_document_extension(facts.extension);

  const int fd = file->fd.get();
  std::array<char, kDetectBytes> head;
  std::optional<std::size_t> head_size;
  if (fd >= 0) head_size = read_head(fd, static_cast<std::size_t>(info.st_size), head);
  std::optional<std::string> detected;
  if (head_size) detected = detect_mime(std::span<const char>(head.data(), *head_size));
  facts.mime_type = detected ? std::move(*detected) : mime_from_extension(extension);

  if (facts.is_image && head_size) {
    if (auto exif = read_exif(fd, std::span<const char>(head.data(), *head_size))) {
      facts.exif_datetime = std::move(exif->datetime);
      facts.exif_gps_lat = exif->gps_lat;
      facts.exif_gps_lon = exif->gps_lon;
    }
  }
  return facts;
}

Result<bool> index_file(Database& db, const fs::path& path, std::string_view rule_id) {
  auto facts = read_file_facts(path);
  if (!facts) return fail(std::move(facts.error()));
  auto writer = FileIndexWriter::prepare(db);
  if (!writer) return fail(std::move(writer.error()));
  return writer->write(*facts, rule_id);
}

void auto_index(SharedDb& shared, std::string_view rule_id, const OrchestratorEvent& event) {
  std::lock_guard lock(shared.mutex);
  Database& db = shared.db;
  if (!db.is_open()) {
    log_warn(kOrchestratorTarget, "auto_index: no se pudo obtener lock de DB: {}",
             "la conexión está cerrada");
    return;
  }
  switch (event.kind) {
    case OrchestratorEventKind::Changed: {
      if (event.paths.empty() || !is_plain_file(event.paths.front(), rule_folder(db, rule_id)))
        return;
      const fs::path& path = event.paths.front();
      const std::string shown = lossy_path(path);
      if (auto indexed = index_file(db, path, rule_id)) {
        if (*indexed) {
          log_debug(kOrchestratorTarget, "Indexado (nuevo): {}", shown);
        } else {
          log_debug(kOrchestratorTarget, "Indexado (actualizado): {}", shown);
        }
      } else {
        log_warn(kOrchestratorTarget, "Error indexando {}: {}", shown, indexed.error());
      }
      return;
    }
    case OrchestratorEventKind::Removed: {
      if (event.paths.empty()) return;
      const std::string shown = lossy_path(event.paths.front());
      if (auto removed = remove_file_index_row(db, shown)) {
        log_debug(kOrchestratorTarget, "Eliminado del índice: {}", shown);
      } else {
        log_warn(kOrchestratorTarget, "Error eliminando del índice {}: {}", shown,
                 "SQL: " + removed.error());
      }
      return;
    }
    case OrchestratorEventKind::Batch: {
      std::vector<fs::path> files;
      const std::optional<fs::path> top = rule_folder(db, rule_id);
      for (const fs::path& path : event.paths) {
        if (is_plain_file(path, top)) files.push_back(path);
      }
      // Single outcomes of a batch are not reported.
      index_paths(db, files, rule_id, [](const fs::path&, const Result<bool>&) {});
      log_debug(kOrchestratorTarget, "Batch indexado: {} archivos", event.paths.size());
      return;
    }
  }
}

}  // namespace vk
