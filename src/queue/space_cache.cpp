// Keeps the free-space figures that pool resolution reads current: after an
// upload to a pool member, that member's "space_cache_<remote>" setting is
// refreshed from a space query, at most once a minute per remote.
#include <mutex>
#include <unordered_map>

#include "lib/logging.h"
#include "queue/queue.h"
#include "rclone/accounts.h"
#include "storage/accessors.h"
#include "storage/settings.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::queue";
constexpr auto kRefreshInterval = std::chrono::minutes(1);

}  // namespace

struct SpaceCacheRefresher {
  std::mutex mutex;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_check;
};

std::shared_ptr<SpaceCacheRefresher> make_space_cache_refresher() {
  return std::make_shared<SpaceCacheRefresher>();
}

void refresh_space_cache(SpaceCacheRefresher& refresher, const RcloneContext& rclone, Database& db,
                         const std::string& remote) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(refresher.mutex);
    auto found = refresher.last_check.find(remote);
    if (found != refresher.last_check.end() && now - found->second < kRefreshInterval) return;
    refresher.last_check[remote] = now;
  }
  // Membership is looked at once per interval too, so plain remotes cost one
  // query a minute at most.
  auto pool = find_jbod_of_remote(db, remote);
  if (!pool || !*pool) return;

  auto space = get_remote_space(rclone, remote);
  if (!space) {
    log_debug(kTarget, "Espacio de '{}' no actualizado: {}", remote, space.error());
    return;
  }
  if (!space->used || !space->total) {
    log_debug(kTarget, "Espacio de '{}' no actualizado: el remoto no informa usado y total",
              remote);
    return;
  }
  const std::string value = fmt::format("{}:{}", *space->used, *space->total);
  if (auto stored = set_setting(db, "space_cache_" + remote, value); !stored)
    log_warn(kTarget, "No se pudo guardar el espacio de '{}': {}", remote, stored.error());
}

}  // namespace vk
