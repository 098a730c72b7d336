#include "core/code_pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace sivo {
namespace {

constexpr std::string_view kSmaps =
    "55d0c0000000-55d0c0100000 r--p 00000000 fe:00 12 /opt/node/sivora\n"
    "Size:               1024 kB\n"
    "Rss:                 300 kB\n"
    "Anonymous:             0 kB\n"
    "VmFlags: rd mr mw me dw sd\n"
    "55d0c0100000-55d0c0900000 r-xp 00100000 fe:00 12 /opt/node/sivora\n"
    "Rss:                4000 kB\n"
    "Anonymous:             0 kB\n"
    "55d0c0900000-55d0c0a00000 r--p 00900000 fe:00 12 /opt/node/sivora\n"
    "Rss:                 200 kB\n"
    "Anonymous:           120 kB\n"
    "55d0c0a00000-55d0c0a10000 rw-p 00a00000 fe:00 12 /opt/node/sivora\n"
    "Rss:                  64 kB\n"
    "Anonymous:            64 kB\n"
    "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 \n"
    "Rss:                 132 kB\n"
    "Anonymous:           132 kB\n"
    "7f0000100000-7f0000200000 r--s 00000000 00:01 7 /memfd:ui (deleted)\n"
    "Rss:                  16 kB\n"
    "Anonymous:             0 kB\n"
    "7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0 [vdso]\n"
    "Rss:                   8 kB\n"
    "Anonymous:             0 kB\n";

// Each mapping is read with its bounds, permissions, file and resident figures, and only a
// private, read-only mapping of a file with no page of its own may lose its pages: never relocated
// data, the writable data, the heap, a shared mapping or the kernel's own [vdso].
TEST(CodePages, OnlyPrivateReadOnlyFileMappingsWithoutPagesOfTheirOwnAreReleasable) {
  const auto regions = parse_smaps(kSmaps);
  ASSERT_EQ(regions.size(), 7u);
  EXPECT_EQ(regions[1].start, 0x55d0c0100000u);
  EXPECT_EQ(regions[1].end, 0x55d0c0900000u);
  EXPECT_EQ(regions[1].perms, "r-xp");
  EXPECT_EQ(regions[1].path, "/opt/node/sivora");
  EXPECT_EQ(regions[1].rss_kb, 4000u);
  EXPECT_EQ(regions[2].anonymous_kb, 120u);
  EXPECT_EQ(regions[4].path, "");
  EXPECT_EQ(regions[5].path, "/memfd:ui (deleted)");
  const bool expected[] = {true, true, false, false, false, false, false};
  for (size_t i = 0; i < regions.size(); ++i)
    EXPECT_EQ(releasable_region(regions[i]), expected[i]) << regions[i].perms << " " << regions[i].path;
}

long resident_pages() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident;
}

// The test binary's own code and constants lose their resident pages, the process runs on (its
// code comes back from the file as it runs), and its own data is untouched.
TEST(CodePages, ReleasingDropsTheResidentCodeAndTheProcessRunsOn) {
  std::string kept(1 << 20, 'k');
  const long before = resident_pages();
  const CodePagesRelease release = release_read_only_file_pages();
  EXPECT_GT(release.regions, 0u);
  EXPECT_GT(release.before_kb, 0u);
  EXPECT_LT(release.after_kb, release.before_kb);
  EXPECT_LT(resident_pages(), before);
  EXPECT_EQ(kept, std::string(1 << 20, 'k'));
  std::ostringstream still_runs;
  still_runs << "formatted " << 42 << ' ' << 2.5;
  EXPECT_EQ(still_runs.str(), "formatted 42 2.5");
}

}  // namespace
}  // namespace sivo
