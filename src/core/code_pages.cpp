#include "core/code_pages.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace sivo {
namespace {

uintptr_t hex_value(std::string_view text) {
  uintptr_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

// "Rss:   1234 kB" -> 1234 when the line starts with `field`.
bool kb_field(std::string_view line, std::string_view field, uint64_t& out) {
  if (!line.starts_with(field)) return false;
  line.remove_prefix(field.size());
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  std::from_chars(line.data(), line.data() + line.size(), out);
  return true;
}

std::string read_own_smaps() {
  std::ifstream in("/proc/self/smaps");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<MappedRegion> parse_smaps(std::string_view text) {
  std::vector<MappedRegion> regions;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A mapping's first line: "start-end perms offset dev inode [path]"; field lines have a colon in
    // their first word.
    const size_t dash = line.find('-');
    const size_t space = line.find(' ');
    if (dash != std::string_view::npos && space != std::string_view::npos && dash < space &&
        line.substr(0, space).find(':') == std::string_view::npos) {
      MappedRegion region;
      region.start = hex_value(line.substr(0, dash));
      region.end = hex_value(line.substr(dash + 1, space - dash - 1));
      std::istringstream fields{std::string(line.substr(space + 1))};
      std::string offset, device, inode;
      fields >> region.perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, region.path);
      regions.push_back(std::move(region));
      continue;
    }
    if (regions.empty()) continue;
    if (kb_field(line, "Rss:", regions.back().rss_kb)) continue;
    kb_field(line, "Anonymous:", regions.back().anonymous_kb);
  }
  return regions;
}

bool releasable_region(const MappedRegion& region) {
  return region.perms.size() == 4 && region.perms[0] == 'r' && region.perms[1] == '-' &&
         region.perms[3] == 'p' && region.path.starts_with('/') && region.anonymous_kb == 0 &&
         region.end > region.start;
}

namespace {

// A module whose code the loader patched in place (text relocations) has pages of its own in its
// code segment: those are never dropped.
bool has_text_relocations(const dl_phdr_info& module) {
  for (ElfW(Half) i = 0; i < module.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = module.dlpi_phdr[i];
    if (header.p_type != PT_DYNAMIC) continue;
    for (const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(module.dlpi_addr + header.p_vaddr);
         entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL) return true;
      if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL)) return true;
    }
  }
  return false;
}

struct ReleaseWalk {
  const std::vector<MappedRegion>* regions;
  uintptr_t page;
  std::vector<MappedRegion> released;
};

// The pages of [start, end) may go when every mapping they touch is releasable.
bool all_releasable(const std::vector<MappedRegion>& regions, uintptr_t start, uintptr_t end) {
  bool any = false;
  for (const MappedRegion& region : regions) {
    if (region.end <= start || region.start >= end) continue;
    if (!releasable_region(region)) return false;
    any = true;
  }
  return any;
}

// Called by the loader for each loaded module while it holds its lock, so no module is being mapped
// or relocated meanwhile: its read-only segments (code and constant data; never the writable one
// that holds the relocated data) lose their resident pages.
int release_module_pages(dl_phdr_info* module, size_t, void* data) {
  auto& walk = *static_cast<ReleaseWalk*>(data);
  if (has_text_relocations(*module)) return 0;
  for (ElfW(Half) i = 0; i < module->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = module->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) || !(header.p_flags & PF_R)) continue;
    // Only whole pages inside the segment: a page it shares with a neighbour stays.
    const uintptr_t first = module->dlpi_addr + header.p_vaddr;
    const uintptr_t start = (first + walk.page - 1) & ~(walk.page - 1);
    const uintptr_t end = (first + header.p_memsz) & ~(walk.page - 1);
    if (end <= start || !all_releasable(*walk.regions, start, end)) continue;
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0)
      walk.released.push_back(MappedRegion{.start = start, .end = end});
  }
  return 0;
}

uint64_t resident_within(const std::vector<MappedRegion>& regions, const std::vector<MappedRegion>& ranges) {
  uint64_t total = 0;
  for (const MappedRegion& region : regions)
    for (const MappedRegion& range : ranges)
      if (region.start < range.end && range.start < region.end) {
        total += region.rss_kb;
        break;
      }
  return total;
}

}  // namespace

CodePagesRelease release_read_only_file_pages() {
  const std::vector<MappedRegion> regions = parse_smaps(read_own_smaps());
  ReleaseWalk walk{.regions = &regions, .page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)), .released = {}};
  dl_iterate_phdr(release_module_pages, &walk);
  CodePagesRelease release;
  release.regions = walk.released.size();
  release.before_kb = resident_within(regions, walk.released);
  release.after_kb = resident_within(parse_smaps(read_own_smaps()), walk.released);
  return release;
}

}  // namespace sivo
