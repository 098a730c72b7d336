#include "mesh/handoff_inbox.h"

#include <gtest/gtest.h>

#include <tuple>

#include "core/testing/temp_dir.h"

namespace sivo::mesh {
namespace {

TEST(HandoffInbox, WeightClassesAndTheWorksHash) {
  const struct {
    const char* weight;
    const char* word;
  } weights[] = {{"light", "light"},     {" Short ", "light"}, {"CHAT", "light"}, {"answer", "light"},
                 {"agentic", "agentic"}, {"build", "agentic"}, {"", "agentic"}};
  for (const auto& w : weights) EXPECT_EQ(handoff_weight_class(w.weight), w.word) << w.weight;

  // SHA-256 of "hi", a zero byte and "light".
  EXPECT_EQ(handoff_payload_hash("  hi \n", "light"),
            "63393d8ec25518b215fd0185b1beb904bc6f6d1b6b38a26acf19af5685eff535");
  EXPECT_NE(handoff_payload_hash("hi", "light"), handoff_payload_hash("hi", "agentic"));
  EXPECT_NE(handoff_payload_hash("hi", "light"), handoff_payload_hash("ho", "light"));
}

TEST(HandoffInbox, OneAdmissionPerAccountDeviceAndKey) {
  testing::TempDir dir;
  auto opened = db::Database::open(dir.file("sivora.db"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  db::Database& db = **opened;
  const std::string work = handoff_payload_hash("tidy the notes", "light");
  const std::string other = handoff_payload_hash("delete the notes", "light");

  auto first = admit_delegated_request(db, "1", "dev-a", "req-1", work, 5, 0);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->kind, AdmissionKind::fresh);
  EXPECT_EQ(first->job_id, 5);

  const struct {
    const char* account;
    const char* device;
    const char* key;
    std::string hash;
    AdmissionKind kind;
    int64_t job;
  } cases[] = {
      {"1", " dev-a ", "req-1 ", work, AdmissionKind::already_admitted, 5},  // trimmed, the same work
      {"1", "dev-a", "req-1", other, AdmissionKind::conflict, 5},            // other work under the key
      {"2", "dev-a", "req-1", other, AdmissionKind::fresh, 6},               // another account
      {"1", "dev-b", "req-1", other, AdmissionKind::fresh, 7},               // another device
  };
  int64_t next = 6;
  for (const auto& c : cases) {
    auto outcome = admit_delegated_request(db, c.account, c.device, c.key, c.hash, next, 0);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->kind, c.kind) << c.account << " " << c.device;
    EXPECT_EQ(outcome->job_id, c.job) << c.account << " " << c.device;
    if (c.kind == AdmissionKind::fresh) ++next;
  }
  const auto seen = lookup_delegated_admission(db, "1", "dev-a", "req-1");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->job_id, 5);
  EXPECT_EQ(seen->payload_hash, work);
  EXPECT_FALSE(lookup_delegated_admission(db, "3", "dev-a", "req-1").has_value());

  for (const auto& [account, key, job] :
       {std::tuple{"", "k", 9}, std::tuple{"1", " ", 9}, std::tuple{"1", "k", 0}})
    EXPECT_FALSE(admit_delegated_request(db, account, "dev-a", key, work, job, 0).has_value());
}

TEST(HandoffInbox, AJobNamesTheDeviceThatHandedItOnlyToItsAccount) {
  testing::TempDir dir;
  auto opened = db::Database::open(dir.file("sivora.db"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  db::Database& db = **opened;
  ASSERT_TRUE(admit_delegated_request(db, "1", "dev-a", "req-1", "h", 5, 0).has_value());
  EXPECT_EQ(delegated_job_origin(db, "1", 5), "dev-a");
  EXPECT_EQ(delegated_job_origin(db, " 1 ", 5), "dev-a");
  EXPECT_EQ(delegated_job_origin(db, "2", 5), std::nullopt) << "another account's";
  EXPECT_EQ(delegated_job_origin(db, "1", 6), std::nullopt) << "a job nobody handed here";
}

}  // namespace
}  // namespace sivo::mesh
