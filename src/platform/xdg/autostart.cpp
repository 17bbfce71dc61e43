#include "platform/xdg/xdg_desktop.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "lib/files.h"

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

fs::path default_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "veltrimak";
  return self.parent_path() / "veltrimak";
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

}  // namespace

Result<void> set_autostart_entry(bool enabled, const fs::path& program) {
  const fs::path entry = autostart_entry_path();
  std::error_code ec;
  if (!enabled) {
    fs::remove(entry, ec);
    if (ec) return fail(fmt::format("no se pudo borrar {}: {}", entry.string(), ec.message()));
    return {};
  }
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return fail(fmt::format("no se pudo crear {}: {}", entry.parent_path().string(), ec.message()));
  const fs::path exe = program.empty() ? default_program() : program;
  const std::string text = "[Desktop Entry]\nType=Application\nName=Veltrimak\nExec=" +
                           quote_exec(exe.string()) +
                           "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
  if (auto written = write_file_atomic(entry, text, 0666, ModeRule::LessUmask); !written)
    return fail(fmt::format("no se pudo escribir {}: {}", entry.string(), written.error()));
  return {};
}

bool autostart_entry_exists() {
  std::error_code ec;
  return fs::exists(autostart_entry_path(), ec);
}

}  // namespace vk
