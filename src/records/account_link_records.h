// The records of the account link: the stored OAuth tokens, the token
// endpoint's reply, the session and command-queue files of the Drive
// application-data folder and Drive's file-search reply. Only the tokens are
// written here; the session and queue files have their writers with the link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_conventions.h"

namespace vk {

struct QuilmTokens {
  std::string access_token;
  std::string refresh_token;    // empty when the first exchange gave none
  std::int64_t expires_at = 0;  // Unix seconds, UTC
};

// Google's answer to a code exchange or a refresh; other members skipped.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_in = 0;  // seconds
};

// session_active.json: the device that holds the link.
struct ActiveSession {
  std::uint32_t version = 0;
  std::string device_id_hash;
  std::string email;
  std::string client_name;
  std::string last_seen;
  std::string session_token;
};

struct RemoteCommand {
  std::string id;
  std::string type;
  // JSON text of the parameters, carried as a string, not as an object.
  std::optional<std::string> payload;
};

// command_queue.json
struct CommandQueue {
  std::vector<RemoteCommand> commands;
};

struct DriveFile {
  std::string id;
  std::string name;
};

// Drive's file search in the application-data folder.
struct FileList {
  std::vector<DriveFile> files;
};

template <>
struct RecordSpec<QuilmTokens> {
  static constexpr std::string_view name = "QuilmTokens";
  static constexpr auto fields = std::tuple{
      field("access_token", &QuilmTokens::access_token),
      field("refresh_token", &QuilmTokens::refresh_token),
      field("expires_at", &QuilmTokens::expires_at),
  };
};

template <>
struct RecordSpec<TokenResponse> {
  static constexpr std::string_view name = "TokenResponse";
  static constexpr auto fields = std::tuple{
      field("access_token", &TokenResponse::access_token),
      field("refresh_token", &TokenResponse::refresh_token),
      field("expires_in", &TokenResponse::expires_in),
  };
};

template <>
struct RecordSpec<ActiveSession> {
  static constexpr std::string_view name = "ActiveSession";
  static constexpr auto fields = std::tuple{
      field("version", &ActiveSession::version),
      field("device_id_hash", &ActiveSession::device_id_hash),
      field("email", &ActiveSession::email),
      field("client_name", &ActiveSession::client_name),
      field("last_seen", &ActiveSession::last_seen),
      field("session_token", &ActiveSession::session_token),
  };
};

template <>
struct RecordSpec<RemoteCommand> {
  static constexpr std::string_view name = "RemoteCommand";
  static constexpr auto fields = std::tuple{
      field("id", &RemoteCommand::id),
      field("type", &RemoteCommand::type),
      field("payload", &RemoteCommand::payload),
  };
};

template <>
struct RecordSpec<CommandQueue> {
  static constexpr std::string_view name = "CommandQueue";
  static constexpr auto fields = std::tuple{field("commands", &CommandQueue::commands)};
};

template <>
struct RecordSpec<DriveFile> {
  static constexpr std::string_view name = "DriveFile";
  static constexpr auto fields = std::tuple{
      field("id", &DriveFile::id),
      field("name", &DriveFile::name),
  };
};

template <>
struct RecordSpec<FileList> {
  static constexpr std::string_view name = "FileList";
  static constexpr auto fields = std::tuple{field("files", &FileList::files)};
};

// Compact text, keys in declaration order: the setting `quilm_tokens` and
// the pending-tokens file.
std::string serialize_quilm_tokens(const QuilmTokens& tokens);

// Readers of whole texts (object or array form; only white space may follow).
Result<QuilmTokens> parse_quilm_tokens(std::string_view text);
Result<TokenResponse> parse_token_response(std::string_view text);
Result<ActiveSession> parse_active_session(std::string_view text);
Result<CommandQueue> parse_command_queue(std::string_view text);
Result<FileList> parse_file_list(std::string_view text);

// The `tokens` argument of `add_cloud_account`.
Result<QuilmTokens> quilm_tokens_from_value(const Json& value);

}  // namespace vk
