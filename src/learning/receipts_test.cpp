#include "learning/receipts.h"

#include <gtest/gtest.h>

#include "core/hash.h"

namespace sivo::learning {
namespace {

EvaluatedTask task(const char* id, bool same, bool control, bool candidate) {
  return EvaluatedTask{id, "", same, control, candidate};
}

EvaluationRequest request(std::vector<EvaluatedTask> tasks) {
  EvaluationRequest r;
  r.subject = "scaffold";
  r.subject_id = " scaffold_1_coding ";
  r.candidate_version_id = "sv1_0123456789abcdef";
  r.runtime_fingerprint = "rt_from_the_caller";
  r.tasks = std::move(tasks);
  return r;
}

TEST(Receipts, FnvVectorsAndTheRuntimeFingerprint) {
  EXPECT_EQ(hash::fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(hash::fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(hash::fnv1a64_hex("coding"), "050f4d411838c007");
  const std::string fp = current_runtime_fingerprint();
  EXPECT_EQ(fp.size(), 19u);
  EXPECT_TRUE(fp.starts_with("rt_"));
  EXPECT_NE(fp, "rt_" + hash::fnv1a64_hex("v1.3.6")) << "the executable's size and time are part of it";
  EXPECT_EQ(fp, current_runtime_fingerprint());
}

TEST(Receipts, VerdictTable) {
  const struct {
    const char* why;
    std::vector<EvaluatedTask> tasks;
    ReceiptVerdict verdict;
    const char* reason;
  } cases[] = {
      {"only own family",
       {task("a", true, false, true)},
       ReceiptVerdict::inconclusive,
       "no_unrelated_family_task_was_measured"},
      {"no own family",
       {task("a", false, true, true)},
       ReceiptVerdict::inconclusive,
       "no_same_family_task_was_measured"},
      {"unrelated regression decides first",
       {task("a", true, false, true), task("b", true, false, true), task("c", false, true, false)},
       ReceiptVerdict::reject,
       "an_unrelated_family_regressed_with_the_candidate"},
      {"a tie rejects",
       {task("a", true, true, true), task("b", false, true, true)},
       ReceiptVerdict::reject,
       "the_candidate_did_not_beat_the_control_on_its_own_family"},
      {"own-family regression with a lift keeps",
       {task("a", true, true, false), task("b", true, false, true), task("c", true, false, true),
        task("d", false, true, true)},
       ReceiptVerdict::keep,
       "same_family_transfer_with_no_unrelated_family_regression"},
      {"an unrelated task both failed is no regression",
       {task("a", true, false, true), task("b", false, false, false)},
       ReceiptVerdict::keep,
       "same_family_transfer_with_no_unrelated_family_regression"},
  };
  for (const auto& c : cases) {
    ReceiptStore store;
    auto r = evaluate_into_store(store, request(c.tasks), "rt_x", 10, "n");
    ASSERT_TRUE(r) << c.why << ": " << r.error().message;
    EXPECT_EQ(r->verdict, c.verdict) << c.why;
    EXPECT_EQ(r->reason, c.reason) << c.why;
  }
  const FamilyResult own = tally_family(
      {task("a", true, true, false), task("b", true, false, true), task("c", true, false, true)}, true);
  EXPECT_EQ(own.tasks, 3u);
  EXPECT_EQ(own.control_passes, 1u);
  EXPECT_EQ(own.candidate_passes, 2u);
  EXPECT_EQ(own.regressions, 1u);
}

TEST(Receipts, ValidationOrderIdsAndEviction) {
  ReceiptStore store;
  const auto keep_tasks = std::vector{task("a", true, false, true), task("b", false, true, true)};
  auto refuse = [&](EvaluationRequest r) {
    auto out = evaluate_into_store(store, std::move(r), "rt_x", 10, "n");
    return out ? std::string() : out.error().message;
  };
  EvaluationRequest capital = request(keep_tasks);
  capital.subject = "Lesson";
  EXPECT_EQ(refuse(capital), "subject must be 'lesson' or 'scaffold'");
  EvaluationRequest no_id = request(keep_tasks);
  no_id.subject_id = "  ";
  EXPECT_EQ(refuse(no_id), "subject_id is required");
  EvaluationRequest no_version = request(keep_tasks);
  no_version.candidate_version_id = "";
  EXPECT_EQ(refuse(no_version), "candidate_version_id is required");
  EXPECT_EQ(refuse(request({})), "an evaluation with no measured task is not a receipt");
  EXPECT_TRUE(store.receipts.empty());

  EvaluationRequest blank = request(keep_tasks);
  blank.subject = " ";
  auto lesson = evaluate_into_store(store, blank, "rt_x", 10, "n");
  ASSERT_TRUE(lesson);
  EXPECT_EQ(lesson->subject, "lesson");
  EXPECT_EQ(lesson->subject_id, "scaffold_1_coding");
  EXPECT_EQ(lesson->runtime_fingerprint, "rt_x");
  EXPECT_EQ(lesson->task_set_hash, hash::fnv1a64_hex("a\x1f"
                                                     "b"));
  EXPECT_EQ(lesson->attested_by, "caller_reported_pass_flags");

  // Identical evaluations in one second differ by their nonce.
  auto first = evaluate_into_store(store, request(keep_tasks), "rt_x", 10, "n1");
  auto second = evaluate_into_store(store, request(keep_tasks), "rt_x", 10, "n2");
  EXPECT_NE(first->receipt_id, second->receipt_id);

  // Past 200: the oldest spent receipt goes first, else the oldest.
  ReceiptStore full;
  for (int i = 0; i < 200; ++i)
    (void)evaluate_into_store(full, request(keep_tasks), "rt_x", 10, std::to_string(i));
  const std::string oldest = full.receipts[0].receipt_id;
  full.receipts[5].consumed_at = 11;
  const std::string spent = full.receipts[5].receipt_id;
  (void)evaluate_into_store(full, request(keep_tasks), "rt_x", 12, "a");
  EXPECT_EQ(full.receipts.size(), 200u);
  EXPECT_EQ(full.receipts[0].receipt_id, oldest);
  EXPECT_TRUE(
      std::ranges::none_of(full.receipts, [&](const PromotionReceipt& r) { return r.receipt_id == spent; }));
  (void)evaluate_into_store(full, request(keep_tasks), "rt_x", 12, "b");
  EXPECT_NE(full.receipts[0].receipt_id, oldest);

  // The store reads back what it wrote; `consumed_at` only once spent.
  const std::string text = receipt_store_to_json(full).dump();
  auto back = parse_receipt_store(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(receipt_store_to_json(*back).dump(), text);
  EXPECT_EQ(text.find("consumed_at"), std::string::npos);
  EXPECT_FALSE(parse_receipt_store(R"({"receipts":[{"receipt_id":"x"}]})"));
}

TEST(Receipts, SpendingRefusesInOrder) {
  ReceiptStore store;
  auto keep = *evaluate_into_store(
      store, request({task("a", true, false, true), task("b", false, true, true)}), "rt_now", 10, "k");
  auto reject = *evaluate_into_store(
      store, request({task("a", true, true, true), task("b", false, true, true)}), "rt_now", 10, "r");
  auto spend = [&](std::string_view id, std::string_view subject_id, std::string_view version,
                   std::string_view fp) -> std::string {
    auto out = spend_promotion_receipt(store.receipts, id, "scaffold", subject_id, version, fp, 20);
    if (auto* refused = std::get_if<ReceiptRefusal>(&out)) return std::string(receipt_refusal_name(*refused));
    return "spent at " + std::to_string(*std::get<PromotionReceipt>(out).consumed_at);
  };
  const std::string sid = "scaffold_1_coding";
  const std::string ver = "sv1_0123456789abcdef";
  EXPECT_EQ(spend("  ", sid, ver, "rt_now"), "no_receipt_given");
  EXPECT_EQ(spend("rcpt_none", sid, ver, "rt_now"), "no_such_receipt_was_ever_recorded");
  EXPECT_EQ(spend(keep.receipt_id, "other", "other", "rt_now"),
            "receipt_was_recorded_for_a_different_subject");
  EXPECT_EQ(spend(keep.receipt_id, sid, "sv1_other", "rt_now"), "receipt_measured_a_different_version");
  EXPECT_EQ(spend(keep.receipt_id, sid, ver, "rt_rebuilt"), "receipt_measured_a_different_runtime");
  EXPECT_EQ(spend(reject.receipt_id, sid, ver, "rt_now"), "the_measurement_did_not_say_keep");
  EXPECT_EQ(spend(keep.receipt_id, sid, ver, "rt_now"), "spent at 20");
  EXPECT_EQ(spend(keep.receipt_id, sid, ver, "rt_now"), "receipt_was_already_spent");
}

}  // namespace
}  // namespace sivo::learning
