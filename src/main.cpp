#include <sys/stat.h>

#include "lib/logging.h"

int main() {
  umask(077);
  vk::install_logging(vk::log_filter_from_env(), {});
  vk::log_info("zadurivud_ivo", "Veltrimak iniciado — sistema de logging activo (stdout + SQLite)");
  return 0;
}
