// Downloading a catalog model: the body streamed into "{id}.gguf.downloading",
// flushed to disk and renamed into place; progress, the outcome and every
// failure told through the engine state; a cancel that ends the request at
// once, whatever the host is doing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "ai_engine/cloud.h"
#include "ai_engine/engine.h"
#include "ai_engine/model_manager.h"
#include "lib/files.h"
#include "lib/logging.h"
#include "network/http_client.h"

namespace vk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "zadurivud_ivo::ai_engine::model_manager";
constexpr std::chrono::milliseconds kProgressEvery{500};
// Pieces are gathered up to this size before they go to disk: the file is
// never held whole, and a large download is not thousands of tiny writes.
constexpr std::size_t kWriteBuffer = 1 << 20;

void set_state(AIEngine& engine, AIEngineState next) {
  std::unique_lock lock(engine.state->mutex);
  engine.state->value = std::move(next);
}

// What the configuration in force implies, as saving it would set: a cloud
// provider still without its key keeps telling so.
AIEngineState state_of_configuration(AIEngine& engine, const AIConfig& config) {
  const bool has_key =
      config.provider == AIProvider::Local ||
      with_db(*engine.db, [&](Database& db) { return has_provider_api_key(db, config.provider); });
  return configured_state(config, has_key);
}

class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile() { close(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  Result<void> open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail(os_error(errno));
    buffer_.reserve(kWriteBuffer);
    return {};
  }
  Result<void> write(std::string_view piece) {
    if (buffer_.size() + piece.size() > kWriteBuffer) {
      if (auto flushed = drain(); !flushed) return flushed;
    }
    if (piece.size() >= kWriteBuffer) return write_all(fd_, piece);
    buffer_.append(piece);
    return {};
  }
  Result<void> drain() {
    auto written = write_all(fd_, buffer_);
    buffer_.clear();
    return written;
  }
  Result<void> sync() {
    if (::fsync(fd_) != 0) return fail(os_error(errno));
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void remove() {
    close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::string buffer_;
};

// Ends the download's hold on the engine: the slot is emptied when it still
// holds this download's signal (a later download may have taken it), and a
// download waiting to take this one's place may go on.
class SlotRelease {
 public:
  SlotRelease(AIEngine& engine, std::shared_ptr<DownloadCancel> own)
      : engine_(engine), own_(std::move(own)) {}
  ~SlotRelease() {
    {
      std::lock_guard lock(engine_.download_cancel->mutex);
      if (engine_.download_cancel->value == own_) engine_.download_cancel->value.reset();
    }
    own_->mark_ended();
  }
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;

 private:
  AIEngine& engine_;
  std::shared_ptr<DownloadCancel> own_;
};

// Puts a fresh signal in the slot and cancels the download it replaces; waits
// until that one has settled its files and state.
std::shared_ptr<DownloadCancel> take_slot(AIEngine& engine) {
  auto own = std::make_shared<DownloadCancel>();
  std::shared_ptr<DownloadCancel> earlier;
  {
    std::lock_guard lock(engine.download_cancel->mutex);
    earlier = std::exchange(engine.download_cancel->value, own);
  }
  if (earlier) {
    earlier->fire();
    earlier->wait_ended();
  }
  return own;
}

}  // namespace

Result<void> cancel_download(AIEngine& engine) {
  std::shared_ptr<DownloadCancel> signal;
  {
    std::lock_guard lock(engine.download_cancel->mutex);
    signal = std::move(engine.download_cancel->value);
    engine.download_cancel->value.reset();
  }
  if (!signal) return fail("No hay descarga en curso para cancelar");
  signal->fire();
  log_info(kTarget, "Señal de cancelación enviada");
  return {};
}

Result<void> download_model(AIEngine& engine, std::string_view id, const DownloadWaits& waits) {
  auto entry = find_catalog_model(id);
  if (!entry) return fail(fmt::format("Modelo '{}' no encontrado en el catálogo", id));
  auto dest = model_path(id);
  if (!dest) return fail(dest.error());
  std::error_code ec;
  if (std::filesystem::exists(*dest, ec)) {
    log_info(kTarget, "Modelo ya descargado: {}", dest->string());
    return {};
  }
  if (auto made = ensure_models_dir(); !made) return fail(made.error());

  auto own = take_slot(engine);
  SlotRelease release(engine, own);

  const auto configuration_in_force = [&] {
    std::shared_lock lock(engine.config->mutex);
    return normalize_model_id(engine.config->value);
  };
  // A failed or cancelled download of another model than the configured one
  // leaves the state that configuration implies, not its own outcome.
  const auto failed = [&](AIEngineState outcome, std::string message) -> Result<void> {
    const AIConfig config = configuration_in_force();
    const bool configured = config.provider == AIProvider::Local && config.model_id == id;
    set_state(engine, configured ? std::move(outcome) : state_of_configuration(engine, config));
    return fail(std::move(message));
  };
  const auto error = [&](std::string message) {
    return failed(engine_state::Error{message}, message);
  };

  set_state(engine, engine_state::Downloading{0, 0, entry->size_approx});
  log_info(kTarget, "Iniciando descarga del modelo: {}", redact_url(entry->url));

  std::filesystem::path temp_path = *dest;
  temp_path += ".downloading";
  TempFile temp(temp_path);
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  bool total_known = false;
  auto last = Clock::now();
  std::optional<std::string> sink_error;

  HttpOptions options = http_waits(waits.connect, waits.transfer);
  options.follow_redirects = true;
  options.stop = own->stop.get_token();
  options.sink = [&](std::string_view piece) {
    if (!temp.is_open()) {
      if (auto opened = temp.open(); !opened) {
        sink_error = "Error creando archivo temporal: " + opened.error();
        return false;
      }
    }
    if (auto written = temp.write(piece); !written) {
      sink_error = "Error escribiendo modelo: " + written.error();
      return false;
    }
    downloaded += piece.size();
    return true;
  };
  options.progress = [&](std::uint64_t, std::uint64_t announced) {
    if (!temp.is_open()) return;  // the body of a refusal, not the model
    if (!total_known) {
      total = announced != 0 ? announced : entry->size_approx;
      total_known = true;
      set_state(engine, engine_state::Downloading{0, 0, total});
    }
    const auto now = Clock::now();
    if (now - last <= kProgressEvery) return;
    const float progress =
        total == 0 ? 0.0f : static_cast<float>(downloaded) / static_cast<float>(total) * 100.0f;
    set_state(engine, engine_state::Downloading{progress, downloaded, total});
    last = now;
  };

  auto reply = http_send(http_get(entry->url), options);
  if (!reply) {
    const HttpError& e = reply.error();
    switch (e.kind) {
      case HttpFailure::Cancelled:
        log_info(kTarget, "Descarga cancelada por el usuario");
        temp.remove();
        return failed(engine_state::NotInstalled{}, "Descarga cancelada");
      case HttpFailure::SinkStopped:
        return error(sink_error.value_or("Error escribiendo modelo: " + e.message));  // temp stays
      case HttpFailure::Refused:
      case HttpFailure::TooManyRedirects:
        return error("Error conectando para descarga: " + e.message);
      default:
        break;
    }
    if (e.status == 0) return error("Error conectando para descarga: " + e.message);
    temp.remove();
    if (e.status < 200 || e.status > 299)
      return error(fmt::format("Error HTTP al descargar modelo: {}", e.status));
    return error("Error durante descarga: " + e.message);
  }
  if (!reply->ok()) {
    const std::string status = reply->reason.empty()
                                   ? std::to_string(reply->status)
                                   : fmt::format("{} {}", reply->status, reply->reason);
    return error("Error HTTP al descargar modelo: " + status);
  }
  if (!temp.is_open()) {  // an empty body
    if (auto opened = temp.open(); !opened)
      return error("Error creando archivo temporal: " + opened.error());
  }
  if (!total_known) {
    const std::string length = reply->header("Content-Length");
    set_state(engine, engine_state::Downloading{0, 0, length.empty() ? entry->size_approx : 0});
  }
  if (auto written = temp.drain(); !written) return error("Error escribiendo modelo: " + written.error());
  if (auto synced = temp.sync(); !synced) return error("Error flush: " + synced.error());
  temp.close();
  std::filesystem::rename(temp.path(), *dest, ec);
  if (ec) return error("Error moviendo modelo a destino final: " + os_error(ec.value()));

  {
    std::lock_guard lock(engine.download_cancel->mutex);
    if (engine.download_cancel->value == own) engine.download_cancel->value.reset();
  }
  log_info(kTarget, "Modelo descargado correctamente: {:.1f} MB → {}",
           static_cast<double>(downloaded) / 1048576.0, dest->string());
  // A model now on disk is not yet the one configured: a cloud provider
  // without its key, or another local model still missing, keeps saying so.
  set_state(engine, state_of_configuration(engine, configuration_in_force()));
  return {};
}

}  // namespace vk
