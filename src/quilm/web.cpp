#include "quilm/web.h"

namespace vk {

Result<HttpReply> send_http(const HttpRequest& request) {
  // No limit would let a service that never answers hold a worker for good.
  return http_send_text(request, http_waits(std::chrono::seconds(30), std::chrono::seconds(120)));
}

}  // namespace vk
