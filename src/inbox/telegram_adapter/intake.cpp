// Received files into the inbox folder, under a name no other file has.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <system_error>

#include "inbox/telegram_adapter/telegram_adapter.h"
#include "lib/files.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "lib/text.h"

namespace vk::telegram {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::inbox::telegram_adapter";

// A file of ours, created only where nothing stands (not even a link).
struct CreatedFile {
  std::filesystem::path path;
  int fd = -1;
};

// `name`, then its collision name, then "…_2", "…_3": the first that `take`
// gets without replacing anything. `take` answers 0 or what its try met
// (an errno, or what move_to_free_name answers); EEXIST moves on to the next
// name.
Result<std::string> take_free_name(std::string_view name, std::string_view stamp,
                                   const std::function<int(const std::string&)>& take) {
  const std::string colliding = collision_name(name, stamp);
  const auto ext = name_extension(colliding);
  const std::string stem = ext ? colliding.substr(0, colliding.size() - ext->size() - 1) : colliding;
  for (unsigned n = 1;; ++n) {
    std::string candidate(name);
    if (n == 2) candidate = colliding;
    if (n > 2) candidate = fmt::format("{}_{}{}", stem, n - 1, ext ? "." + std::string(*ext) : "");
    const int err = take(candidate);
    if (err == 0) return candidate;
    // A folder of that name refuses the same way: take the next name.
    if (err != EEXIST || n > 10000) return fail(move_error_text(err));
  }
}

Result<CreatedFile> create_free_file(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& stamp) {
  int fd = -1;
  auto taken = take_free_name(name, stamp, [&](const std::string& candidate) {
    fd = ::open((dir / candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0666);
    return fd >= 0 ? 0 : errno;
  });
  if (!taken) return fail(std::move(taken.error()));
  return CreatedFile{dir / *taken, fd};
}

}  // namespace

std::optional<std::string> inbox_file_name(std::string_view requested) {
  if (requested.find('\0') != std::string_view::npos) return std::nullopt;
  std::string unified(requested);
  std::replace(unified.begin(), unified.end(), '\\', '/');
  return last_component(std::filesystem::path(unified));
}

std::string collision_name(std::string_view name, std::string_view stamp) {
  const auto ext = name_extension(name);
  const std::string_view stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
  std::string out = utf8_lossy(stem);
  out += '_';
  out += stamp;
  if (ext) {
    out += '.';
    out += utf8_lossy(*ext);
  }
  return out;
}

std::string local_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &local);
  return std::string(buffer, n);
}

Result<std::string> move_without_replacing(int from_folder, const std::string& from, int to_folder,
                                           const std::string& name, std::string_view stamp,
                                           const NoReplaceCalls& calls) {
  if (name.empty()) return fail(os_error(EISDIR));
  // A file that appears at the name meanwhile is kept too.
  return take_free_name(name, stamp, [&](const std::string& candidate) {
    return move_to_free_name(from_folder, from, to_folder, candidate, calls);
  });
}

Result<std::filesystem::path> download_to_inbox(
    const BotApi& bot, std::string_view file_id, std::string_view file_name,
    const TelegramConfig& config, std::optional<std::chrono::system_clock::time_point> at) {
  std::error_code ec;
  std::filesystem::create_directories(config.inbox_dir, ec);
  if (ec) return fail(fmt::format("Error creating download dir: {}", ec.message()));
  const std::string name = inbox_file_name(file_name).value_or(std::string(kUnnamedDocument));
  const std::string stamp = local_stamp(at.value_or(std::chrono::system_clock::now()));

  auto info = bot.call("getFile", Json{{"file_id", std::string(file_id)}});
  if (!info) return fail(fmt::format("Error getting file info: {}", info.error()));
  const auto path_it = info->is_object() ? info->find("file_path") : info->end();
  if (!info->is_object() || path_it == info->end() || !path_it->is_string())
    return fail("Error getting file info: la respuesta no trae file_path");

  auto created = create_free_file(config.inbox_dir, name, stamp);
  if (!created) return fail(fmt::format("Error creating local file: {}", created.error()));

  auto downloaded = bot.download(path_it->get<std::string>(), created->fd);
  const int closed = ::close(created->fd);
  const int close_errno = errno;
  if (downloaded && closed != 0) downloaded = fail(os_error(close_errno));
  if (!downloaded) {
    // A cut-off file must not be filed into a synced folder later.
    ::unlink(created->path.c_str());
    return fail(fmt::format("Error downloading file: {}", downloaded.error()));
  }
  log_info(kTarget, "📥 Telegram: archivo recibido y descargado '{}'", lossy_path(created->path));
  return created->path;
}

}  // namespace vk::telegram
