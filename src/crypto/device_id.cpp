// The device identifier: a digest of where the program lives, whose it is and
// which machine runs it. Each fact comes from the system rather than from the
// environment, so that however the program is launched the same key results.
#include <filesystem>
#include <system_error>

#include "crypto/crypto.h"
#include "crypto/key_constants.h"
#include "lib/system_account.h"
#include "lib/text.h"

namespace vk {
namespace {

// Every tool of ours installed beside the main program derives the same key,
// so the path is that of `veltrimak` in the running program's folder.
std::string program_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return utf8_lossy((exe.parent_path() / "veltrimak").native());
}

// Names that are not valid text are left out, like names that are missing.
std::string text_or_nothing(std::string value) {
  return is_valid_utf8(value) ? value : std::string();
}

}  // namespace

std::string device_id_from_parts(std::string_view program, std::string_view config_dir,
                                 std::string_view user, std::string_view host) {
  std::string input;
  input.append(program).append(config_dir).append(user).append(host);
  input += key_constants::kDeviceIdLabel;
  return sha256_full_hex(input);
}

std::string compute_device_id() {
  const SystemAccount account = system_account();
  std::string config_dir =
      account.home.empty() ? std::string() : utf8_lossy(account.home + "/.config");
  return device_id_from_parts(program_path(), config_dir, text_or_nothing(account.name),
                              text_or_nothing(system_host_name()));
}

}  // namespace vk
