// The account link's requests to Google (token endpoint, Drive, the e-mail
// look-up) over the program's HTTP client, with the link's own waits: 30 s
// to connect and 120 s of silence in a transfer.
#pragma once

#include "lib/result.h"
#include "network/http_client.h"

namespace vk {

// The reply, whatever its status; the error is the client's text for a
// request that got no reply (refused address, connection, TLS, time-out).
Result<HttpReply> send_http(const HttpRequest& request);

}  // namespace vk
