// generate_speed MODEL LLAMA_SIMPLE: the engine's `generate` on a loaded model
// against llama.cpp's own llama-simple on the same model, prompt and token
// count, five runs each, alternating; then the idle unload and the memory it
// gives back. Run through bench/generate_speed.sh.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ai_engine/engine.h"
#include "ai_engine/inference.h"
#include "storage/db.h"
#include "bench_stats.h"

namespace {

namespace fs = std::filesystem;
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
  const std::string command = "'" + program + "' -m '" + model + "' -n " +
                              std::to_string(kTokens) + " '" + kPrompt + "' 2>&1 >/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  std::smatch m;
  static const std::regex decoded(R"(decoded (\d+) tokens in ([0-9.]+) s)");
  if (!std::regex_search(out, m, decoded)) {
    std::fprintf(stderr, "llama-simple printed no rate:\n%s\n", out.c_str());
    std::exit(1);
  }
  return std::stod(m[1]) / std::stod(m[2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: generate_speed MODEL LLAMA_SIMPLE\n");
    return 2;
  }
  const std::string model = fs::absolute(argv[1]).string();
  const std::string simple = argv[2];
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

  std::vector<double> ours, theirs;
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
    std::printf("run %d: engine %u tokens %.1f tok/s, llama-simple %.1f tok/s\n", run + 1,
                out->tokens, ours.back(), theirs.back());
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
  std::printf("ratio %.2f (engine %.1f tok/s, llama-simple %.1f tok/s); RSS before load %.0f MB, "
              "peak %.0f MB, after unload %.0f MB\n",
              b / a, a, b, before, peak, after);
  return 0;
}
