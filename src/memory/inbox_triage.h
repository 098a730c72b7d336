// The librarian run: the inbox triage (the judge keeps, abstracts, leases and files what is worth
// keeping and drops an agent's chatter; fixed text rules decide when the judge cannot), the filing
// pass, and the split of the most crowded section into sub-sections by the main lane.
#pragma once

#include <cstdint>
#include <string_view>

#include "memory/librarian_services.h"
#include "memory/memory_judge.h"

namespace sivo::memory {

inline constexpr int64_t kTriageItems = 40;
inline constexpr uint32_t kTriageJudgeTokens = 200;
inline constexpr uint32_t kLongestLeaseDays = 3650;
inline constexpr int64_t kCrowdedSection = 20;
inline constexpr uint32_t kSplitReplyTokens = 400;

struct InboxTriageCounts {
  uint32_t kept = 0;
  uint32_t dropped = 0;
};

struct LibrarianRunCounts {
  uint32_t filed = 0;
  uint32_t split = 0;
  uint32_t inbox_kept = 0;
  uint32_t inbox_dropped = 0;
};

// The fixed rule: the content (words joined by single blanks, lower-cased) is chatter.
bool is_inbox_chatter(std::string_view content);
// The base lease a kept item gets from its judgment: none for forever and until_superseded.
std::optional<uint32_t> judged_lease_days(const MemoryJudgment& judgment);
// Up to 40 pending owner items the judge has not judged yet, newest first.
InboxTriageCounts triage_memory_inbox(const LibrarianServices& s);
// The number of memories moved into new sub-sections of the crowded section (0 when switched off).
uint32_t split_crowded_section(const LibrarianServices& s);
// Triage, filing, then the split when the filing filed 3 or fewer.
LibrarianRunCounts run_librarian_jobs(const LibrarianServices& s);

}  // namespace sivo::memory
