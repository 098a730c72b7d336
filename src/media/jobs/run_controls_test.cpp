#include "media/jobs/run_controls.h"

#include <gtest/gtest.h>

namespace sivo::media {
namespace {

using nlohmann::json;

TEST(RunControls, PlanOnlyReadsPlanOnlyBeforeDryRun) {
  struct Case {
    json request;
    bool plan_only;
  };
  const Case cases[] = {
      {json{{"plan_only", false}, {"dry_run", true}}, false},
      {json{{"dry_run", true}}, true},
      {json{{"plan_only", "true"}}, false},
      {json{{"plan_only", 1}}, false},
      {json{{"plan_only", true}}, true},
      {json::object(), false},
      {json::array({true}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_plan_only_request(c.request), c.plan_only) << c.request.dump();
}

TEST(RunControls, IdentityReferencesFirstPresentKeyDecides) {
  using V = std::vector<std::string>;
  struct Case {
    json request;
    V paths;
  };
  const Case cases[] = {
      {json{{"identity_reference_paths", json::array({"  a.png ", "", 7, "b.png"})}}, V{"a.png", "b.png"}},
      {json{{"identity_reference_paths", json::array()}, {"identity_reference", " c.png"}}, V{"c.png"}},
      {json{{"identity_reference_paths", "x.png"}}, V{}},
      {json{{"identity_reference_paths", "x.png"}, {"identity_reference_path", "y.png"}}, V{"y.png"}},
      {json{{"identity_reference_path", 3}, {"identity_reference", "z.png"}}, V{}},
      {json{{"identity_references", json::array({"r.png", "r.png"})}}, V{"r.png", "r.png"}},
      {json{{"identity_reference_paths", json::array({"p.png"})}, {"identity_references", json::array({"q"})}},
       V{"p.png"}},
      {json{{"identity_reference_path", "   "}}, V{}},
  };
  for (const Case& c : cases) EXPECT_EQ(request_identity_reference_paths(c.request), c.paths) << c.request.dump();
}

TEST(RunControls, StripRemovesOnlyTheRunControls) {
  const json request{{"prompt", "p"},          {"resume_existing", true},  {"plan_only", true},
                     {"wait_for_output", true}, {"revision_shot_indices", {1}}, {"revision_instruction", "x"},
                     {"restore_operator_after_media", true}, {"dry_run", true}};
  EXPECT_EQ(strip_media_run_controls(request), (json{{"prompt", "p"}, {"dry_run", true}}));
  const json list = json::array({1, {{"plan_only", true}}});
  EXPECT_EQ(strip_media_run_controls(list), list);
}

}  // namespace
}  // namespace sivo::media
