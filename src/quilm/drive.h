// The linked account's Drive application-data folder as a channel of small
// named JSON files shared with the companion client. Each call speaks Drive's
// v3 REST API with an access token the caller supplies, keeps no state,
// retries nothing, logs nothing and reports every failure as a text.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace vk {

// Drive's API host, or VELTRIMAK_DRIVE_API_URL (the same override the e-mail
// look-up of Drive accounts uses). Searches and reads go to
// "{base}/drive/v3/files".
std::string appdata_api_base();
// The host of Drive's upload endpoint: VELTRIMAK_DRIVE_UPLOAD_URL, else
// VELTRIMAK_DRIVE_API_URL, else Drive's API host. Writes go to
// "{base}/upload/drive/v3/files", so one fake server can stand in for both.
std::string appdata_upload_base();

// The fixed boundary of the multipart body that creates a file.
inline constexpr std::string_view kAppdataBoundary = "quilm_boundary_12345";

// The body that creates `name` in the folder with `content`: a JSON part
// with the metadata {"name":…,"parents":["appDataFolder"]}, then the content
// as it is, closed by "--boundary--" with no line break after it.
std::string appdata_multipart_body(std::string_view name, std::string_view content);

// The content of the first file named `name` that Drive lists. Errors:
// "Drive search error: {}", "Drive search failed ({code} {reason}): {body}",
// "Parse file list error: {}", "Archivo '{name}' no encontrado en
// appDataFolder", "Drive download error: {}", "Drive download failed: {body}".
// A signalled `stop` cancels the request under way, as every call below.
Result<std::string> download_appdata_file(const std::string& access_token, const std::string& name,
                                          std::stop_token stop = {});

// Replaces the content of the first file named `name` (its id, name and
// folder stay), or creates it when there is none. Errors: the search texts
// above, "Drive update error: {}", "Drive update failed: {body}", "Drive
// create error: {}", "Drive create failed: {body}". A failed search writes
// nothing.
Result<void> upload_appdata_file(const std::string& access_token, const std::string& name,
                                 const std::string& content, std::stop_token stop = {});

}  // namespace vk
