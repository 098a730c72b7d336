// File manager figures: the listing of a folder of 10,000 entries (sorted and cut to 200), the
// hash-anchored read of a 1 MiB text, and one call of the path rule (every root and private
// location canonicalised anew), printing p50/p99 of each.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/env.h"
#include "files/local/file_ops.h"
#include "files/paths/path_rule.h"
#include "files/text/hashline.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class F>
void report(const char* what, int rounds, const char* unit, double scale, F run) {
  std::vector<double> took;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    took.push_back(std::chrono::duration<double>(Clock::now() - start).count() * scale);
  }
  std::sort(took.begin(), took.end());
  std::printf("%-40s p50 %9.2f %s  p99 %9.2f %s\n", what, took[took.size() / 2], unit,
              took[std::min(took.size() - 1, took.size() * 99 / 100)], unit);
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "sivo-files-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path base = tmpl;
  const fs::path home = base / "home";
  const fs::path big = home / "SivoProjects/big";
  fs::create_directories(big);
  for (int i = 0; i < 10000; ++i) std::ofstream(big / ("file-" + std::to_string(i) + ".txt")) << i;
  std::string text;
  while (text.size() < 1024 * 1024) text += "line " + std::to_string(text.size()) + " of the benchmark text\n";

  const sivo::MapEnv env{{"HOME", home.string()}, {"TMPDIR", (base / "tmp").string()}};
  const sivo::files::PathRule rule{&env, base / "tmp/data"};
  report("browse 10,000 entries", 30, "ms", 1e3, [&] { (void)sivo::files::list_directory(big, big.string()); });
  report("hashline read of 1 MiB", 30, "ms", 1e3, [&] { (void)sivo::files::hashline_text(text); });
  report("path rule, one call", 2000, "us", 1e6,
         [&] { (void)sivo::files::resolve_workspace_path("big/file-1.txt", sivo::WorkspaceAccess::read, rule); });
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
