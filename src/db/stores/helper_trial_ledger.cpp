#include "db/stores/helper_trial_ledger.h"

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/json_duplicate_key.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::db {

namespace {

using nlohmann::json;

// Reads optional members of one object into typed fields; any member of the wrong type marks the
// whole document as not matching. Members of other names are ignored.
class Fields {
 public:
  explicit Fields(const json& object) : object_(object) {}
  bool ok() const { return ok_; }

  void text(const char* name, std::string& out, bool required = false) {
    const json* v = find(name, required);
    if (!v) return;
    if (!v->is_string())
      ok_ = false;
    else
      out = v->get<std::string>();
  }
  template <class Unsigned>
  void count(const char* name, Unsigned& out, bool required = false) {
    const json* v = find(name, required);
    if (!v) return;
    if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<Unsigned>::max())
      ok_ = false;
    else
      out = static_cast<Unsigned>(v->get<uint64_t>());
  }
  // The member's value when present (a required member that is missing marks a mismatch).
  const json* find(const char* name, bool required) {
    auto it = object_.find(name);
    if (it == object_.end()) {
      if (required) ok_ = false;
      return nullptr;
    }
    return &*it;
  }
  void mismatch() { ok_ = false; }

 private:
  const json& object_;
  bool ok_ = true;
};

bool read_arm(const json& arm) {
  if (!arm.is_object()) return false;
  Fields f(arm);
  uint32_t runs = 0, successes = 0, abstains = 0;
  uint64_t ms = 0, tokens = 0;
  f.count("runs", runs);
  f.count("whole_task_successes", successes);
  f.count("abstains", abstains);
  f.count("total_ms", ms);
  f.count("total_tokens", tokens);
  return f.ok();
}

// The trial of an entry: every field defaults; only its held-out set id is kept.
bool read_trial(const json& trial, std::string& held_out_set_id) {
  if (!trial.is_object()) return false;
  Fields f(trial);
  std::string helper, work_class, fingerprint;
  uint64_t recorded_at = 0;
  f.text("helper", helper);
  f.text("work_class", work_class);
  f.text("held_out_set_id", held_out_set_id);
  f.text("runtime_fingerprint", fingerprint);
  for (const char* arm : {"with_helper", "without_helper"})
    if (const json* v = f.find(arm, false); v && !read_arm(*v)) f.mismatch();
  f.count("recorded_at", recorded_at);
  return f.ok();
}

std::optional<LedgerEntry> read_entry(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  Fields f(entry);
  LedgerEntry e;
  std::string verdict;
  f.text("helper", e.helper, true);
  f.text("work_class", e.work_class, true);
  f.text("verdict", verdict, true);
  f.text("reason", e.reason, true);
  f.count("recorded_at", e.recorded_at, true);
  const json* trial = f.find("trial", true);
  if (!f.ok() || !trial || !read_trial(*trial, e.held_out_set_id)) return std::nullopt;
  e.trial = *trial;
  const std::optional<TrialVerdict> v = parse_verdict_name(verdict);
  if (!v) return std::nullopt;
  e.verdict = *v;
  return e;
}

std::optional<LanguagePilot> read_pilot(const json& pilot) {
  if (!pilot.is_object()) return std::nullopt;
  Fields f(pilot);
  LanguagePilot p;
  f.text("helper", p.helper);
  if (const json* languages = f.find("languages", false)) {
    if (!languages->is_array()) return std::nullopt;
    for (const json& l : *languages) {
      if (!l.is_string()) return std::nullopt;
      p.languages.push_back(l.get<std::string>());
    }
  }
  f.count("tasks_measured", p.tasks_measured);
  f.count("baseline_successes", p.baseline_successes);
  f.count("pilot_successes", p.pilot_successes);
  f.count("recorded_at", p.recorded_at);
  if (!f.ok()) return std::nullopt;
  return p;
}

bool is_slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

}  // namespace

std::optional<HelperKind> parse_helper_kind(std::string_view text) {
  const std::string_view name = text::trim(text);
  for (const HelperKind k :
       {HelperKind::Router, HelperKind::Tools, HelperKind::Agentic, HelperKind::Memory})
    if (helper_kind_name(k) == name) return k;
  return std::nullopt;
}

std::string slugify_work_class(std::string_view text) {
  const std::string lowered = text::ascii_lower(text::trim(text));
  std::vector<std::string> pieces;
  std::string piece;
  for (const char c : lowered) {
    if (is_slug_char(c)) {
      piece += c;
    } else if (!piece.empty()) {
      pieces.push_back(std::exchange(piece, {}));
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  if (pieces.empty()) return "general";
  if (pieces.size() > 6) pieces.resize(6);
  std::string slug;
  for (const std::string& p : pieces) slug += (slug.empty() ? "" : "_") + p;
  return slug;
}

std::optional<HelperLedger> parse_helper_trial_ledger(std::string_view text) {
  // A field named twice anywhere makes the document unreadable.
  if (first_duplicate_key(text)) return std::nullopt;
  const auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& doc = *parsed;
  HelperLedger ledger;
  Fields f(doc);
  f.count("schema_version", ledger.schema_version);
  if (const json* entries = f.find("entries", false)) {
    if (!entries->is_array()) return std::nullopt;
    for (const json& e : *entries) {
      std::optional<LedgerEntry> entry = read_entry(e);
      if (!entry) return std::nullopt;
      ledger.entries.push_back(std::move(*entry));
    }
  }
  if (const json* pilots = f.find("pilots", false)) {
    if (!pilots->is_array()) return std::nullopt;
    for (const json& p : *pilots) {
      std::optional<LanguagePilot> pilot = read_pilot(p);
      if (!pilot) return std::nullopt;
      ledger.pilots.push_back(std::move(*pilot));
    }
  }
  if (!f.ok()) return std::nullopt;
  return ledger;
}

HelperLedger load_helper_trial_ledger(Database& db, const RequestContext* ctx) {
  const std::optional<std::string> stored = get_setting(db, ctx, kOwnerAccountId, kHelperTrialLedgerKey);
  if (!stored) return {};
  return parse_helper_trial_ledger(*stored).value_or(HelperLedger{});
}

void HelperLedgerCache::refresh(Database& db, const RequestContext* ctx, int64_t now_unix) {
  HelperLedger loaded = load_helper_trial_ledger(db, ctx);
  std::unique_lock lock(mutex_);
  copy_ = std::move(loaded);
  refreshed_at_.store(now_unix);
}

std::optional<std::string> HelperLedgerCache::measured_helper_note(HelperKind helper,
                                                                   std::string_view work_class) const {
  const std::string slug = slugify_work_class(work_class);
  const std::string_view name = helper_kind_name(helper);
  std::shared_lock lock(mutex_);
  if (!copy_) return std::nullopt;
  for (const LedgerEntry& e : copy_->entries) {
    if (e.helper != name || e.work_class != slug) continue;
    if (e.verdict != TrialVerdict::DoesNotEarnItsPlace) return std::nullopt;
    return "\tmeasured " + e.held_out_set_id + ": " + e.reason;
  }
  return std::nullopt;
}

std::optional<std::string> HelperLedgerCache::measured_helper_note_fresh(Database& db,
                                                                         const RequestContext* ctx,
                                                                         HelperKind helper,
                                                                         std::string_view work_class,
                                                                         int64_t now_unix) {
  const int64_t last = refreshed_at_.load();
  if (last == 0 || std::max<int64_t>(now_unix - last, 0) >= kHelperLedgerRefreshSecs)
    refresh(db, ctx, now_unix);
  return measured_helper_note(helper, work_class);
}

}  // namespace sivo::db
