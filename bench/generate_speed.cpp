// generate_speed MODEL LLAMA_SIMPLE LLAMA_SERVER: the engine's `generate` on a
// loaded model against llama.cpp's own llama-simple and llama-server on the
// same model, prompt and token count, five runs each, alternating; then the
// idle unload and the memory it gives back. Run through
// bench/generate_speed.sh.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ai_engine/engine.h"
#include "ai_engine/inference.h"
#include "bench_stats.h"
#include "loopback_port.h"
#include "network/http_client.h"
#include "lib/logging.h"
#include "records/json_conventions.h"
#include "storage/db.h"

namespace {

namespace fs = std::filesystem;
using vk::bench::free_port;
using vk::bench::median;
using vk::bench::rss_mb;
using namespace std::chrono_literals;

constexpr int kRuns = 5;
constexpr std::uint32_t kTokens = 512;
constexpr const char* kPrompt =
    "The quick brown fox jumps over the lazy dog while the farmer counts his sheep in the "
    "morning light, and the children walk slowly to the old school house beside the river "
    "where the water runs cold and clear over smooth grey stones.";

// Tokens per second from llama-simple's "decoded N tokens in X s" line.
double run_llama_simple(const std::string& program, const std::string& model) {
  const std::string command = "'" + program + "' -m '" + model + "' -n " + std::to_string(kTokens) +
                              " '" + kPrompt + "' 2>&1 >/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    out.append(buffer.data(), n);
  ::pclose(pipe);
  std::smatch m;
  static const std::regex decoded(R"(decoded (\d+) tokens in ([0-9.]+) s)");
  if (!std::regex_search(out, m, decoded)) {
    std::fprintf(stderr, "llama-simple printed no rate:\n%s\n", out.c_str());
    std::exit(1);
  }
  return std::stod(m[1]) / std::stod(m[2]);
}

// llama-server on the model with the engine's threads and context, one slot;
// started once, so its context lives across the requests.
class LlamaServer {
 public:
  LlamaServer(const std::string& program, const std::string& model, const fs::path& log) {
    const std::string port = std::to_string(free_port());
    url_ = "http://127.0.0.1:" + port;
    // Only async-signal-safe calls between fork and exec: this process has threads.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(program.c_str(), program.c_str(), "-m", model.c_str(), "-t", "4", "-tb", "4", "-c",
              "1024", "-np", "1", "-ngl", "0", "--no-webui", "--host", "127.0.0.1", "--port",
              port.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (out >= 0) ::close(out);
  }
  ~LlamaServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;

  // Waits (at most two minutes) until the model is loaded.
  bool ready() const {
    for (auto until = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < until;) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      auto reply = vk::http_send(vk::http_get(url_ + "/health"));
      if (reply && reply->status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Tokens per second of one /completion request, timed end to end: the
  // engine's sampling (temperature and top-p 1, nothing else), no prompt cache.
  // None, with the reason on standard error, when the server gives no count.
  std::optional<double> completion(const std::string& prompt) const {
    const vk::Json body = {{"prompt", prompt},      {"n_predict", kTokens}, {"temperature", 1.0},
                           {"top_p", 1.0},          {"top_k", 0},           {"min_p", 0.0},
                           {"cache_prompt", false}, {"stream", false}};
    const auto start = std::chrono::steady_clock::now();
    auto reply =
        vk::http_send(vk::http_json(vk::HttpMethod::Post, url_ + "/completion", body.dump()),
                      vk::http_waits(30s, 300s));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!reply || !reply->ok()) {
      std::fprintf(stderr, "llama-server: %s\n",
                   reply ? reply->body.c_str() : reply.error().message.c_str());
      return std::nullopt;
    }
    const vk::Json answer = vk::Json::parse(reply->body, nullptr, false);
    if (!answer.is_object() || !answer.contains("tokens_predicted")) {
      std::fprintf(stderr, "llama-server answered no token count:\n%s\n", reply->body.c_str());
      return std::nullopt;
    }
    return answer["tokens_predicted"].get<double>() / seconds;
  }

 private:
  std::string url_;
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: generate_speed MODEL LLAMA_SIMPLE LLAMA_SERVER\n");
    return 2;
  }
  const std::string model = fs::absolute(argv[1]).string();
  const std::string simple = argv[2];
  vk::install_logging(vk::log_filter_from_env(), {});  // VELTRIMAK_LOG, no event log
  const fs::path home = fs::temp_directory_path() / ("vk_bench_gen_" + std::to_string(::getpid()));
  fs::create_directories(home / ".config/Veltrimak/models");
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("APPDATA");
  fs::create_symlink(model, home / ".config/Veltrimak/models/bench-model.gguf");

  auto db = vk::open_database(home / "veltrimak.db");
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().c_str());
    return 1;
  }
  auto engine = vk::make_ai_engine(vk::make_shared_db(std::move(*db)));
  vk::AIConfig config;
  config.model_id = "bench-model";
  config.device = vk::InferenceDevice::Cpu;
  config.n_threads = 4;
  config.n_ctx = 1024;
  config.idle_timeout_secs = 0;
  vk::configure_engine(*engine, config);

  const double before = rss_mb("VmRSS:");
  // The load, outside the timed calls.
  if (auto warm = vk::generate(*engine, kPrompt, {1, 1.0f, 1.0f}); !warm) {
    std::fprintf(stderr, "%s\n", warm.error().c_str());
    return 1;
  }

  LlamaServer server(argv[3], model, home / "llama-server.log");
  if (!server.ready()) {
    std::fprintf(stderr, "llama-server did not start; its log is in %s\n",
                 (home / "llama-server.log").c_str());
    return 1;
  }

  std::vector<double> ours, theirs, served;
  bool server_answers = true;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto out = vk::generate(*engine, kPrompt, {kTokens, 1.0f, 1.0f});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out) {
      std::fprintf(stderr, "%s\n", out.error().c_str());
      return 1;
    }
    ours.push_back(out->tokens / seconds);
    theirs.push_back(run_llama_simple(simple, model));
    // A server that cannot answer is left out of the later runs; the
    // llama-simple line still stands.
    if (server_answers) {
      auto rate = server.completion(kPrompt);
      if (rate)
        served.push_back(*rate);
      else
        server_answers = false;
    }
    std::printf(
        "run %d: engine %u tokens %.1f tok/s, llama-simple %.1f tok/s, llama-server %.1f tok/s\n",
        run + 1, out->tokens, ours.back(), theirs.back(), served.empty() ? 0.0 : served.back());
    std::fflush(stdout);
  }
  const double peak = rss_mb("VmHWM:");

  // The idle task with no timeout: the first tick unloads.
  {
    std::jthread idle([handles = vk::idle_unload_handles(*engine)](std::stop_token stop) {
      vk::IdleClock clock;
      clock.period = 10ms;
      vk::idle_unload_task(handles, stop, clock);
    });
    while (true) {
      std::shared_lock lock(engine->state->mutex);
      if (std::holds_alternative<vk::engine_state::Ready>(engine->state->value)) break;
      lock.unlock();
      std::this_thread::sleep_for(5ms);
    }
  }
  const double after = rss_mb("VmRSS:");
  fs::remove_all(home);

  const double a = median(ours), b = median(theirs);
  if (server_answers && !served.empty()) {
    const double c = median(served);
    std::printf("server ratio %.2f (engine %.1f tok/s, llama-server %.1f tok/s)\n", c / a, a, c);
  } else {
    std::printf("server ratio n/a (llama-server gave no token count; see its error above)\n");
  }
  std::printf(
      "ratio %.2f (engine %.1f tok/s, llama-simple %.1f tok/s); RSS before load %.0f MB, "
      "peak %.0f MB, after unload %.0f MB\n",
      b / a, a, b, before, peak, after);
  return 0;
}
