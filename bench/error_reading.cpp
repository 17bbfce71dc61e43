// How the reading of rclone's error text grows with its length: the advice
// (`humanize_rclone_error`, which blanks the names first) on lines that a
// server's body can make as long as it likes, each at one length and at
// eight times it. Prints each shape's times and their ratio, which stays
// near 8 for a reading linear in the length (64 for one that is quadratic).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "rclone/errors.h"

namespace {

double seconds_to_read(const std::string& text, const std::vector<std::string>& names) {
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string advice = vk::humanize_rclone_error(text, names);
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (advice.empty()) std::abort();
  }
  return vk::bench::median(runs);
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t base = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const std::vector<std::string> names = {"/home/u/Temp/f f.txt", "H:Backup/f f.txt"};
  struct Shape {
    const char* name;
    std::string prefix;
    std::string piece;
  };
  const Shape shapes[] = {
      {"name after name", "Failed to copyto: read metadata failed: ", "/dav/Backup/f%20f.txt"},
      {"error objects", "", "ERROR : x"},
      {"open quotes", "Failed to copy: ", "\"a/\\\""},
      {"addresses", "Failed to copy: ", "http://h/"},
  };
  double worst = 0;
  for (const Shape& shape : shapes) {
    const double one = seconds_to_read(shape.prefix + repeated(shape.piece, base), names);
    const double eight = seconds_to_read(shape.prefix + repeated(shape.piece, 8 * base), names);
    const double ratio = eight / std::max(one, 1e-9);
    worst = std::max(worst, ratio);
    std::printf("%-16s %zu pieces %.4f s, %zu pieces %.4f s, ratio %.1f\n", shape.name, base, one,
                8 * base, eight, ratio);
  }
  std::printf("ratio %.1f\n", worst);
  return 0;
}
