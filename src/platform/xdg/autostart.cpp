#include "platform/xdg/xdg_desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/no_replace.h"
#include "lib/resolved_open.h"
#include "lib/text.h"

namespace vk {

namespace fs = std::filesystem;

fs::path autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (config != nullptr && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home != nullptr ? home : ".") / ".config";
  }
  return base / "autostart" / "veltrimak.desktop";
}

namespace {

// An entry this program writes is a few hundred bytes; a larger file at its
// place is someone else's.
constexpr std::size_t kEntryLimit = 64 * 1024;

fs::path default_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "veltrimak";
  return self.parent_path() / "veltrimak";
}

fs::path program_or_default(const fs::path& program) {
  return program.empty() ? default_program() : program;
}

// Desktop-entry Exec values quote arguments with double quotes and escape
// the characters that are special inside them; the key file's own string
// escapes then apply on top (so one literal backslash takes four), and a
// literal "%" is written "%%" so it is not read as a field code.
std::string quote_exec(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

// A key file's value with its string escapes undone (\s \n \t \r \\); any
// other backslash stays as written.
std::string unescape_value(std::string_view value) {
  static constexpr std::string_view kEscaped = "sntr\\";
  static constexpr std::string_view kMeant = " \n\t\r\\";
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::size_t escape = value[i] == '\\' && i + 1 < value.size()
                                   ? kEscaped.find(value[i + 1])
                                   : std::string_view::npos;
    if (escape == std::string_view::npos) {
      out += value[i];
    } else {
      out += kMeant[escape];
      ++i;
    }
  }
  return out;
}

// The Exec value of the [Desktop Entry] group, escapes undone; none when the
// group has none, or more than one (which one a desktop would start is no
// evidence of anything).
std::optional<std::string> desktop_entry_exec(std::string_view text) {
  bool in_entry = false;
  std::optional<std::string> exec;
  int found = 0;
  for (std::string_view line : split_lines(text)) {
    const std::string_view bare = trim_ascii(line);
    if (bare.empty() || bare.front() == '#') continue;
    if (bare.front() == '[') {
      in_entry = bare == "[Desktop Entry]";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_entry || eq == std::string_view::npos || trim_ascii(line.substr(0, eq)) != "Exec")
      continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    exec = unescape_value(value);
    ++found;
  }
  if (found != 1) return std::nullopt;
  return exec;
}

// The program an Exec value starts: its first argument, quoting and "%%"
// undone; none when that cannot be read or holds a field code.
std::optional<std::string> exec_program(std::string_view exec) {
  std::size_t i = exec.find_first_not_of(' ');
  if (i == std::string_view::npos) return std::nullopt;
  std::string argument;
  if (exec[i] == '"') {
    bool closed = false;
    for (++i; i < exec.size();) {
      char c = exec[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\' && i < exec.size()) c = exec[i++];
      argument += c;
    }
    if (!closed || (i < exec.size() && exec[i] != ' ')) return std::nullopt;
  } else {
    const std::size_t end = exec.find(' ', i);
    argument = exec.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
  }
  std::string program;
  for (std::size_t k = 0; k < argument.size(); ++k) {
    if (argument[k] != '%') {
      program += argument[k];
    } else if (k + 1 < argument.size() && argument[k + 1] == '%') {
      program += '%';
      ++k;
    } else {
      return std::nullopt;
    }
  }
  if (program.empty()) return std::nullopt;
  return program;
}

// Whether an absolute path named by an entry is `program`: the same path, or
// the same file reached another way (a link to it).
bool names_program(const std::string& named, const fs::path& program) {
  if (!named.starts_with('/')) return false;
  if (named == program.string()) return true;
  std::error_code ec;
  return fs::equivalent(named, program, ec) && !ec;
}

// What is at the entry's place, judged inside the folder held open: nothing,
// the entry this program writes (the file's identity kept, so the removal
// takes that file only), or something else, and why.
struct EntryJudgement {
  enum class Origin { None, Ours, Other } origin = Origin::None;
  std::string why;
  dev_t dev = 0;
  ino_t ino = 0;
};

EntryJudgement other(std::string why) { return {EntryJudgement::Origin::Other, std::move(why)}; }

EntryJudgement judge_entry(int folder, const std::string& name, const fs::path& program) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return other(os_error(errno));
  }
  if (!S_ISREG(info.st_mode)) return other("no es un archivo normal");
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return other(os_error(errno));
  OwnedFd file(fd);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    return other("no es un archivo normal");
  auto text = read_all(file.get(), kEntryLimit);
  if (!text) return other(text.error());
  const std::optional<std::string> exec = desktop_entry_exec(*text);
  if (!exec) return other("sin un Exec en [Desktop Entry]");
  const std::optional<std::string> named = exec_program(*exec);
  if (!named) return other(fmt::format("Exec ilegible: {}", *exec));
  if (!names_program(*named, program)) return other(fmt::format("Exec: {}", *named));
  return {EntryJudgement::Origin::Ours, {}, opened.st_dev, opened.st_ino};
}

// The entry's folder, open; none (and no error) when it is not there.
Result<std::optional<OwnedFd>> open_entry_folder(const fs::path& entry) {
  const int fd = ::open(entry.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return std::optional<OwnedFd>(OwnedFd(fd));
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<OwnedFd>();
  return fail(
      fmt::format("no se pudo abrir {}: {}", entry.parent_path().string(), os_error(errno)));
}

std::string not_ours(const fs::path& entry, const std::string& why) {
  return fmt::format("{} no es la entrada de este programa ({}): se deja como está",
                     entry.string(), why);
}

// Whether the file the judgement saw is still the one at the entry's place;
// one put there meanwhile is not the program's to touch.
bool still_judged(int folder, const std::string& name, const EntryJudgement& judged) {
  struct stat now {};
  return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == judged.dev && now.st_ino == judged.ino;
}

// Removes the entry only when it is the one this program writes; anything
// else at its place stays, and the error says what it is.
Result<void> remove_own_entry(const fs::path& program) {
  const fs::path entry = autostart_entry_path();
  auto folder = open_entry_folder(entry);
  if (!folder) return fail(folder.error());
  if (!*folder) return {};
  const std::string name = entry.filename().string();
  const EntryJudgement judged = judge_entry((*folder)->get(), name, program);
  if (judged.origin == EntryJudgement::Origin::None) return {};
  if (judged.origin == EntryJudgement::Origin::Other) return fail(not_ours(entry, judged.why));
  if (!still_judged((*folder)->get(), name, judged))
    return fail(fmt::format("{} cambió mientras se leía: se deja como está", entry.string()));
  if (::unlinkat((*folder)->get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(fmt::format("no se pudo borrar {}: {}", entry.string(), os_error(errno)));
  return {};
}

std::string entry_text(const fs::path& program) {
  return "[Desktop Entry]\nType=Application\nName=Veltrimak\nExec=" + quote_exec(program.string()) +
         "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
}

// The written entry `temp` goes to the entry's place as the judgement
// allows: where nothing stood, only while nothing stands (a file put there
// meanwhile is never replaced); where the program's own entry stood, in
// place of that same file only.
Result<void> place_entry(int folder, const std::string& temp, const std::string& name,
                         const EntryJudgement& judged, const fs::path& entry) {
  if (judged.origin == EntryJudgement::Origin::None) {
    const NoReplaceRename placed = rename_without_replacing(folder, temp, folder, name);
    if (placed.error == EEXIST)
      return fail(fmt::format("{} apareció mientras se escribía la entrada: se deja como está",
                              entry.string()));
    if (placed.error != 0)
      return fail(
          fmt::format("no se pudo escribir {}: {}", entry.string(), os_error(placed.error)));
    return {};
  }
  if (!still_judged(folder, name, judged))
    return fail(fmt::format("{} cambió mientras se leía: se deja como está", entry.string()));
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0)
    return fail(fmt::format("no se pudo escribir {}: {}", entry.string(), os_error(errno)));
  return {};
}

// Writes the program's entry only where nothing stands or the program's own
// entry does; anything else at its place stays, and the error says what it
// is.
Result<void> write_own_entry(const fs::path& program) {
  const fs::path entry = autostart_entry_path();
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec)
    return fail(
        fmt::format("no se pudo crear {}: {}", entry.parent_path().string(), ec.message()));
  auto folder = open_entry_folder(entry);
  if (!folder) return fail(folder.error());
  if (!*folder) return fail(fmt::format("no se pudo abrir {}", entry.parent_path().string()));
  const int dir = (*folder)->get();
  const std::string name = entry.filename().string();
  const EntryJudgement judged = judge_entry(dir, name, program);
  if (judged.origin == EntryJudgement::Origin::Other) return fail(not_ours(entry, judged.why));
  auto temp = write_temporary_at(dir, name, entry_text(program), 0666, ModeRule::LessUmask);
  if (!temp) return fail(fmt::format("no se pudo escribir {}: {}", entry.string(), temp.error()));
  if (auto placed = place_entry(dir, *temp, name, judged, entry); !placed) {
    ::unlinkat(dir, temp->c_str(), 0);
    return placed;
  }
  ::fsync(dir);
  return {};
}

}  // namespace

Result<void> set_autostart_entry(bool enabled, const fs::path& program) {
  const fs::path exe = program_or_default(program);
  return enabled ? write_own_entry(exe) : remove_own_entry(exe);
}

Result<void> autostart_entry_can_be_written(const fs::path& program) {
  const fs::path entry = autostart_entry_path();
  auto folder = open_entry_folder(entry);
  // A folder that cannot be looked into holds nothing known to be another's:
  // the write itself says why it fails.
  if (!folder || !*folder) return {};
  const EntryJudgement judged =
      judge_entry((*folder)->get(), entry.filename().string(), program_or_default(program));
  if (judged.origin == EntryJudgement::Origin::Other) return fail(not_ours(entry, judged.why));
  return {};
}

bool autostart_entry_is_ours(const fs::path& program) {
  const fs::path entry = autostart_entry_path();
  auto folder = open_entry_folder(entry);
  if (!folder || !*folder) return false;
  return judge_entry((*folder)->get(), entry.filename().string(), program_or_default(program))
             .origin == EntryJudgement::Origin::Ours;
}

bool autostart_entry_exists() {
  std::error_code ec;
  return fs::exists(autostart_entry_path(), ec);
}

}  // namespace vk
