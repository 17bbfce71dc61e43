// model_download HOST_URL: the engine's `download_model` of a catalog model
// from a loopback host against `curl -s -o FILE URL` followed by `sync FILE`,
// three runs each, alternating; our time runs from the request to the
// rename. Run through bench/model_download.sh.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai_engine/engine.h"
#include "ai_engine/model_manager.h"
#include "lib/logging.h"
#include "storage/db.h"
#include "bench_stats.h"

namespace {

namespace fs = std::filesystem;
using vk::bench::median;
using vk::bench::rss_mb;
using Clock = std::chrono::steady_clock;

// An odd count, so the median is the time of one real run and not a mean of two.
constexpr int kRuns = 3;
constexpr const char* kModel = "Qwen3-1.7B-Q4_K_M";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: model_download HOST_URL\n");
    return 2;
  }
  const std::string host = argv[1];
  vk::install_logging(vk::log_filter_from_env(), {});  // VELTRIMAK_LOG, no event log
  // The process id in the name keeps two benchmarks running at once in separate folders.
  const fs::path home = fs::temp_directory_path() / ("vk_bench_dl_" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("APPDATA");
  ::setenv("VELTRIMAK_MODEL_HOST_URL", host.c_str(), 1);

  auto db = vk::open_database(home / "veltrimak.db");
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().c_str());
    return 1;
  }
  auto engine = vk::make_ai_engine(vk::make_shared_db(std::move(*db)));
  auto entry = vk::find_catalog_model(kModel);
  // Looked up only after HOME points at the temporary folder; the download is removed, and its
  // size read, at this path.
  const fs::path dest = *vk::model_path(kModel);
  const fs::path curl_file = home / "curl.gguf";

  std::vector<double> ours, theirs;
  std::uintmax_t bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Removed before the clock starts, so each run downloads the whole file; on the first run
    // there is nothing to remove, which is no error.
    fs::remove(dest);
    auto start = Clock::now();
    if (auto done = vk::download_model(*engine, kModel); !done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      return 1;
    }
    ours.push_back(seconds_since(start));
    bytes = fs::file_size(dest);

    fs::remove(curl_file);
    // `sync` puts the flush to disk into curl's time, and `&&` lets a curl failure through as the
    // command's own status.
    const std::string command = "curl -s -o '" + curl_file.string() + "' '" + entry->url +
                                "' && sync '" + curl_file.string() + "'";
    start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    theirs.push_back(seconds_since(start));
    // curl without `--fail` exits 0 even on an HTTP error page, so equal sizes are what shows that
    // both sides fetched the same amount.
    if (fs::file_size(curl_file) != bytes) {
      std::fprintf(stderr, "curl got %ju bytes, we got %ju\n", fs::file_size(curl_file), bytes);
      return 1;
    }
    std::printf("run %d: ours %.3f s, curl %.3f s\n", run + 1, ours.back(), theirs.back());
    std::fflush(stdout);
  }
  // The high-water mark of this process alone; curl runs as a child and does not count.
  const double peak = rss_mb("VmHWM:");
  fs::remove_all(home);

  const double a = median(ours), b = median(theirs);
  // Megabytes of 1048576 bytes. For 1000 MB, 4 s of ours against 5 s of curl print ratio 0.80, 250
  // MB/s and 200 MB/s.
  const double mb = static_cast<double>(bytes) / 1048576.0;
  std::printf("ratio %.2f (ours %.0f MB/s, curl %.0f MB/s), peak RSS %.0f MB\n", a / b, mb / a,
              mb / b, peak);
  return 0;
}
