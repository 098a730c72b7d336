// Spend-and-promote figures: with 200 keep receipts stored for an account on a real database file,
// one promotion reads the receipt store, spends one receipt, writes the store back, reads the
// scaffold store, records the promoting proposal and writes it back, as the propose route does;
// prints the p50 and p99 of one promotion in milliseconds.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/settings_store.h"
#include "learning/receipts.h"
#include "learning/scaffolds.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sl = sivo::learning;
constexpr int kReceipts = 200;

double percentile(std::vector<double> values, double p) {
  std::ranges::sort(values);
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

sl::ScaffoldTweak tweak_for(int i) {
  sl::ScaffoldTweak t;
  t.task_class = "coding";
  t.change_summary = "recipe " + std::to_string(i);
  t.plan_shape = std::vector<std::string>{"read the failing test", "fix the smallest cause", "run the suite"};
  t.replay_tasks = {{"t1", 0.5F, 0.8F, false, false}, {"t2", 0.6F, 0.9F, false, false}};
  return t;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("sivo-scaffold-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto opened = sivo::db::Database::open((dir / "sivora.db").string());
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  sivo::db::Database& db = **opened;
  const std::string fingerprint = sl::current_runtime_fingerprint();
  sl::ReceiptStore receipts;
  std::vector<std::string> ids;
  for (int i = 0; i < kReceipts; ++i) {
    sl::EvaluationRequest r;
    r.subject = "scaffold";
    r.subject_id = sl::scaffold_subject_id(1, "coding");
    r.candidate_version_id = sl::candidate_fingerprint(tweak_for(i));
    r.tasks = {{"a", "", true, false, true}, {"b", "", false, true, true}};
    auto made = sl::evaluate_into_store(receipts, r, fingerprint, 1700000000, std::to_string(i));
    if (made) ids.push_back(made->receipt_id);
  }
  (void)sivo::db::upsert_setting(db, nullptr, 1, sl::kReceiptStoreKey,
                                 sl::receipt_store_to_json(receipts).dump());

  std::vector<double> millis;
  size_t promoted = 0;
  for (int i = 0; i < kReceipts; ++i) {
    const auto start = Clock::now();
    auto stored = sivo::db::get_setting(db, nullptr, 1, sl::kReceiptStoreKey);
    sl::ReceiptStore store =
        stored ? sl::parse_receipt_store(*stored).value_or(sl::ReceiptStore{}) : sl::ReceiptStore{};
    const sl::ScaffoldTweak tweak = tweak_for(i);
    auto spent = sl::spend_promotion_receipt(store.receipts, ids[static_cast<size_t>(i)], "scaffold",
                                             sl::scaffold_subject_id(1, "coding"),
                                             sl::candidate_fingerprint(tweak), fingerprint, 1700000100);
    const bool ok = std::holds_alternative<sl::PromotionReceipt>(spent);
    (void)sivo::db::upsert_setting(db, nullptr, 1, sl::kReceiptStoreKey,
                                   sl::receipt_store_to_json(store).dump());
    auto scaffolds_text = sivo::db::get_setting(db, nullptr, 1, sl::kUserScaffoldsKey);
    sl::ScaffoldStore scaffolds =
        scaffolds_text ? sl::parse_scaffold_store(*scaffolds_text).value_or(sl::ScaffoldStore{})
                       : sl::ScaffoldStore{};
    const sl::ScaffoldProposal p =
        sl::build_scaffold_proposal(scaffolds, tweak, ok, 1700000100 + static_cast<uint64_t>(i));
    (void)sivo::db::upsert_setting(db, nullptr, 1, sl::kUserScaffoldsKey,
                                   sl::scaffold_store_to_json(scaffolds).dump());
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    promoted += p.status == "promoted_user_local" ? 1 : 0;
  }
  std::printf("spend-and-promote with %d stored receipts: p50 %.2f ms, p99 %.2f ms (%zu of %d promoted)\n",
              kReceipts, percentile(millis, 0.5), percentile(millis, 0.99), promoted, kReceipts);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
