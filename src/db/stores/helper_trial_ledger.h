// The helper-trial ledger as the node reads it: the stored document of the current account
// (settings key "helper_trial_ledger_v1"), read strictly (a document that does not match the record
// reads as the empty ledger), and the node's copy of it, from which a caller that would ask a small
// helper model learns whether that helper was measured as not earning its place for its class of
// work, and then does without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"
#include "db/database.h"
#include "db/stores/shared_records.h"

namespace sivo::db {

inline constexpr std::string_view kHelperTrialLedgerKey = "helper_trial_ledger_v1";
// A copy older than this is read again by the callers that ask for a fresh note.
inline constexpr int64_t kHelperLedgerRefreshSecs = 30;

struct HelperLedger {
  uint32_t schema_version = 1;
  std::vector<LedgerEntry> entries;  // in the order recorded
  std::vector<LanguagePilot> pilots;
};

// The helper named exactly so (blanks around it removed, letter case counts).
std::optional<HelperKind> parse_helper_kind(std::string_view text);
// Trimmed, ASCII lower case, split at every character other than an ASCII letter, digit, "-" or
// "_", the first six pieces joined by "_"; "general" when nothing is left.
std::string slugify_work_class(std::string_view text);
// The stored document read as a ledger; nothing when it is not JSON, holds anything after the
// value, names a field twice, or does not match the record (an entry without its verdict, a count
// that is not a non-negative integer).
std::optional<HelperLedger> parse_helper_trial_ledger(std::string_view text);
// The current account's ledger; the empty ledger when the row is missing or does not read.
HelperLedger load_helper_trial_ledger(Database& db, const RequestContext* ctx);

// The node's copy of the ledger behind a reader-writer lock, with the Unix second of its last
// refresh (0: never).
class HelperLedgerCache {
 public:
  // Loads the ledger (before taking the lock) and replaces the copy.
  void refresh(Database& db, const RequestContext* ctx, int64_t now_unix);
  // From the copy only: "\tmeasured <held-out set>: <reason>" when the first entry of the helper
  // and the work class's slug has the verdict does_not_earn_its_place; nothing otherwise or before
  // the first refresh.
  std::optional<std::string> measured_helper_note(HelperKind helper, std::string_view work_class) const;
  // The same after a refresh when the copy was never read or is 30 seconds old or more.
  std::optional<std::string> measured_helper_note_fresh(Database& db, const RequestContext* ctx,
                                                        HelperKind helper, std::string_view work_class,
                                                        int64_t now_unix);

 private:
  mutable std::shared_mutex mutex_;
  std::optional<HelperLedger> copy_;
  std::atomic<int64_t> refreshed_at_{0};
};

}  // namespace sivo::db
