// Dropping the pages of program code and read-only data that the node's start touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sivo {

// One mapping of /proc/<pid>/smaps, as far as releasing its pages goes.
struct MappedRegion {
  uintptr_t start = 0;
  uintptr_t end = 0;
  std::string perms;  // "r-xp"
  std::string path;   // empty for an anonymous mapping
  uint64_t rss_kb = 0;
  uint64_t anonymous_kb = 0;
};

std::vector<MappedRegion> parse_smaps(std::string_view text);

// True when dropping the region's resident pages loses nothing: a private, read-only mapping of a
// file in which no page has become the process's own (relocated data, a debugger's breakpoint).
// Its pages come back from the file's cache the next time they are used.
bool releasable_region(const MappedRegion& region);

struct CodePagesRelease {
  size_t regions = 0;       // mappings whose pages were dropped
  uint64_t before_kb = 0;   // resident in those mappings before
  uint64_t after_kb = 0;    // and right after
};

// Drops the resident pages of every releasable mapping of this process. The code and read-only data
// of the program and its libraries that start ran once stay mapped but not resident; what the node
// runs from then on faults its pages back in.
CodePagesRelease release_read_only_file_pages();

}  // namespace sivo
