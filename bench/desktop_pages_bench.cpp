// The window's page-file table against the UI folder on disk: "/index.html" resolved and
// decompressed from the compiled table, and the same file read from the folder the server serves
// it from, N times each. Prints one JSON line with the medians in microseconds and the table's
// size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/desktop/page_files.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr int kRounds = 500;

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace sivo::app::desktop;
  const PageFileTable table;
  size_t compressed = 0, original = 0;
  for (const auto& f : table.files()) {
    compressed += f.compressed.size();
    original += f.original_size;
  }
  const auto disk = std::filesystem::path(SIVO_UI_SOURCE_DIR) / "index.html";
  std::vector<double> from_table, from_disk;
  size_t bytes = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Steady::now();
    auto file = table.resolve("/");
    auto body = decompress_page_file(*file);
    auto t1 = Steady::now();
    std::ifstream in(disk, std::ios::binary);
    std::string read{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto t2 = Steady::now();
    bytes = body->size();
    if (read.size() != bytes) return 1;  // the table and the folder disagree
    from_table.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    from_disk.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  std::printf(
      "{\"bench\":\"desktop_pages\",\"files\":%zu,\"table_compressed_bytes\":%zu,\"table_original_bytes\":%zu,"
      "\"index_html_bytes\":%zu,\"index_from_table_median_us\":%.1f,\"index_from_disk_median_us\":%.1f}\n",
      table.files().size(), compressed, original, bytes, median_us(from_table), median_us(from_disk));
  return 0;
}
