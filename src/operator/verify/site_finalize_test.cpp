#include "operator/verify/site_finalize.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::verify {
namespace {

TEST(SiteFinalizeStore, KeepsTheNewestTwoHundredRecordsOfATask) {
  SiteFinalizeStore store;
  for (int i = 1; i <= 201; ++i)
    store.record(7, kBrowserCheck, "/site/p" + std::to_string(i) + ".html", true);
  const auto records = store.records_for_task(7);
  ASSERT_EQ(records.size(), 200u);
  EXPECT_EQ(records.front().path_key, "/site/p2.html");
  EXPECT_EQ(records.back().path_key, "/site/p201.html");
  EXPECT_TRUE(store.records_for_task(8).empty());
}

TEST(SiteFinalizeStore, RecordsOutsideATaskShareKeyZeroAndUnreadableFilesHaveNoStamp) {
  sivo::testing::TempDir dir;
  const auto page = dir.write("index.html", "<p>hello</p>");
  SiteFinalizeStore store;
  store.record(0, kPageCheck, page, true);
  store.record(0, kBrowserCheck, dir.path() / "missing.html", false);
  const auto records = store.records_for_task(0);
  ASSERT_EQ(records.size(), 2u);
  ASSERT_TRUE(records[0].stamp.has_value());
  EXPECT_EQ(records[0].stamp->size, 12u);
  EXPECT_GT(records[0].stamp->modified_nanos, 0u);
  EXPECT_EQ(records[0].kind, "page check");
  EXPECT_FALSE(records[1].stamp.has_value());
  EXPECT_FALSE(records[1].ran);
}

TEST(NormalizedPathKey, OneKeyForOneFileWrittenTwoWays) {
  EXPECT_EQ(normalized_path_key("C:\\Site\\Index.HTML"), normalized_path_key("c:/site/index.html "));
  EXPECT_EQ(normalized_path_key(" C:\\Site\\Index.HTML"), "c:/site/index.html");
}

TEST(SiteFinalizeTaskKey, EachRunKeepsItsOwnRecords) {
  const uint64_t a = site_finalize_task_key("3f2a-run-one");
  EXPECT_EQ(a, site_finalize_task_key("3f2a-run-one"));
  EXPECT_NE(a, site_finalize_task_key("3f2a-run-two"));
  EXPECT_NE(site_finalize_task_key(""), 0u) << "0 is the key outside any run";
  SiteFinalizeStore store;
  store.record(a, kPlayTest, "game.html", false);
  EXPECT_EQ(store.records_for_task(a).size(), 1u);
  EXPECT_TRUE(store.records_for_task(site_finalize_task_key("3f2a-run-two")).empty());
}

}  // namespace
}  // namespace sivo::operator_::verify
