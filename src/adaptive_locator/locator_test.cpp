#include <gtest/gtest.h>

#include <fstream>

#include "adaptive_locator/locator_store.h"
#include "core/testing/temp_dir.h"
#include "core/whole_file.h"

namespace sivo::adaptive_locator {
namespace {

using nlohmann::json;

SurfaceFingerprint page(std::string title = "Editor") {
  return SurfaceFingerprint{"browser", "https://docs.example", "/doc", std::move(title)};
}

AdaptiveLocatorObservation seen(std::string target, std::optional<std::string> selector,
                                std::optional<std::string> role, std::optional<std::string> name) {
  AdaptiveLocatorObservation o;
  o.target_key = std::move(target);
  o.selector = std::move(selector);
  o.role = std::move(role);
  o.name = std::move(name);
  o.confidence = 0.9f;
  o.last_seen_ms = 1000;
  return o;
}

TEST(LocatorMatching, SimilaritiesAndReliability) {
  struct Case {
    const char* a;
    const char* b;
    double similarity;
  } cases[] = {
      {"Save  Draft", "save draft", 1.0},
      {"Save\u00a0Draft", "save\u2003 draft", 1.0},
      {"Save", "Save draft now", 0.86},
      {"save the draft", "save draft file", 0.5},
      {"a b c", "d e f", 0.0},
      {"", "x", 0.0},
      {"été", "ÉTÉ", 0.0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(text_similarity(c.a, c.b), c.similarity, 1e-9) << c.a << " / " << c.b;
  EXPECT_NEAR(path_similarity("html/body/div/form/button", "html/main/p/form/button"), 0.4, 1e-9);
  EXPECT_NEAR(path_similarity("a/b/c/d", "x/y/z/c/d"), 0.4, 1e-9);
  EXPECT_EQ(path_similarity(std::nullopt, "a"), 0);
  EXPECT_NEAR(locator_reliability(0, 0), 1.0 / 3, 1e-9);
  EXPECT_NEAR(locator_reliability(1, 0), 2.0 / 3, 1e-9);
  EXPECT_NEAR(locator_reliability(1, 1), 0.5, 1e-9);
  EXPECT_EQ(locator_target_key("  Save \t File "), "save_file");
  EXPECT_EQ(locator_target_key("Save\u00a0File\u3000"), "save_file");
  EXPECT_EQ(normalize_selector(std::string("\u00a0button#Go\u2003 b ")), "button#Go b");
}

TEST(LocatorMatching, LearningReinforcesOrAdds) {
  LocatorRecords records;
  learn_adaptive_locator(records, page(), seen("Save", "#save", "button", "Save"));
  learn_adaptive_locator(records, page(), seen("save", "#save", "button", "Save"));
  ASSERT_EQ(records["save"].size(), 1u);
  EXPECT_EQ(records["save"][0].observation.success_count, 2u);
  // Without a role every learn is a record of its own, up to the cap.
  for (int i = 0; i < 40; ++i) {
    auto o = seen("Count", "#count", std::nullopt, "Count");
    o.last_seen_ms = 1000 + i;
    learn_adaptive_locator(records, page(), o);
  }
  ASSERT_EQ(records["count"].size(), kMaxRecordsPerKey);
  EXPECT_EQ(records["count"].front().observation.last_seen_ms, 1000u + 40 - kMaxRecordsPerKey);
  auto low = seen("Low", std::nullopt, "button", "Low");
  low.confidence = 0.2f;
  learn_adaptive_locator(records, page(), low);
  EXPECT_FLOAT_EQ(records["low"][0].observation.confidence, 0.55f);
}

TEST(LocatorMatching, ARenamedButtonIsFoundAndAFailedSelectorAvoided) {
  LocatorRecords records;
  auto o = seen("Count", "#count", "button", "Count");
  o.attributes = {{"id", "count"}};
  learn_adaptive_locator(records, page(), o);
  AdaptiveLocatorCandidate renamed{.selector = "#count", .role = "button", .name = "Add one"};
  renamed.attributes = {{"id", "count"}};
  AdaptiveLocatorCandidate other{.selector = "#reset", .role = "button", .name = "Reset"};
  other.attributes = {{"id", "reset"}};
  const auto m = match_adaptive_locator(records, "count", page(), {other, renamed});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->selector, "#count");
  EXPECT_EQ(m->candidate.name, "Add one");
  EXPECT_EQ(m->learned_from_scope, "browser|https://docs.example|/doc|editor");
  EXPECT_EQ(m->reasons[0], "same surface kind");
  // Three failures of the selector take 0.58 off its score, below the threshold.
  for (int i = 0; i < 3; ++i) record_locator_failure(records, "Count", page(), "#count");
  EXPECT_EQ(records["count"][0].observation.failed_selectors.at("#count"), 3u);
  EXPECT_EQ(records["count"][0].observation.failure_count, 3u);
  EXPECT_NEAR(records["count"][0].observation.confidence, 0.9 * 0.86 * 0.86 * 0.86, 1e-5);
  EXPECT_FALSE(match_adaptive_locator(records, "count", page(), {renamed}));
  // Another scope is not touched by a failure.
  record_locator_failure(records, "Count", page("Other"), std::nullopt);
  EXPECT_EQ(records["count"][0].observation.failure_count, 3u);
  EXPECT_FALSE(match_adaptive_locator(records, "never learned", page(), {renamed}));
  EXPECT_FALSE(match_adaptive_locator(records, "count", page(), {}));
}

TEST(LocatorStore, LoadsSavesAndRefusesDamage) {
  testing::TempDir dir;
  const auto path = dir.path() / "nested" / "adaptive-locators.json";
  {
    LocatorStore store(path);
    EXPECT_EQ(store.snapshot().version, 1u);
    store.learn(page(), seen("Save", "#save", "button", "Save"));
    ASSERT_TRUE(store.save());
  }
  json written = json::parse(*read_whole_file(path));
  written["version"] = 7;
  std::ofstream(path) << written.dump();
  {
    LocatorStore store(path);
    EXPECT_EQ(store.snapshot().version, 7u);
    ASSERT_EQ(store.snapshot().records.at("save").size(), 1u);
    ASSERT_TRUE(store.save());
    EXPECT_EQ(json::parse(*read_whole_file(path))["version"], 7);
  }
  written["records"]["save"][0]["observation"].erase("last_seen_ms");
  std::ofstream(path) << written.dump();
  LocatorStore damaged(path);
  EXPECT_EQ(damaged.snapshot().version, 1u);
  EXPECT_TRUE(damaged.snapshot().records.empty());
  // Every field is written, absent ones as null; no temporary file is left beside the store.
  ASSERT_TRUE(damaged.save());
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  const json o = to_json(seen("x", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(o["selector"].is_null());
  EXPECT_EQ(o.size(), 18u);
}

TEST(LocatorRecords, RequiredFieldsAndTypes) {
  const json base = to_json(seen("Save", "#save", "button", "Save"));
  EXPECT_TRUE(read_observation(base));
  for (const char* required :
       {"attributes", "confidence", "success_count", "failure_count", "last_seen_ms", "target_key"}) {
    json o = base;
    o.erase(required);
    EXPECT_FALSE(read_observation(o)) << required;
  }
  json o = base;
  o.erase("failed_selectors");
  EXPECT_TRUE(read_observation(o));
  o["failed_selectors"] = nullptr;
  EXPECT_FALSE(read_observation(o));
  for (const json& bad : {json(-1), json(1.5)}) {
    json c = base;
    c["success_count"] = bad;
    EXPECT_FALSE(read_observation(c)) << bad;
  }
  EXPECT_TRUE(read_candidate(json{{"attributes", json::object()}}));
  EXPECT_FALSE(read_candidate(json::object()));
  EXPECT_FALSE(
      read_candidate(json{{"attributes", json::object()}, {"bounds", {{"x", 1}, {"y", 1}, {"width", 2}}}}));
  // A null bounds is no bounds; a confidence above 1 reads as given (learning clamps it).
  json unbounded = base;
  unbounded["bounds"] = nullptr;
  ASSERT_TRUE(read_observation(unbounded));
  EXPECT_FALSE(read_observation(unbounded)->bounds.has_value());
  json sure = base;
  sure["confidence"] = 1.7;
  ASSERT_TRUE(read_observation(sure));
  EXPECT_FLOAT_EQ(read_observation(sure)->confidence, 1.7f);
  // A fingerprint's unnamed field is ignored; a written candidate names every field, absent ones null.
  const json fingerprint = {{"surface_kind", "browser"},
                            {"app_or_origin", "https://a.example"},
                            {"screen_key", "/"},
                            {"title", "Home"},
                            {"extra", 5}};
  ASSERT_TRUE(read_fingerprint(fingerprint));
  EXPECT_EQ(to_json(*read_fingerprint(fingerprint)).contains("extra"), false);
  EXPECT_FALSE(
      read_fingerprint(json{{"surface_kind", "browser"}, {"app_or_origin", "x"}, {"screen_key", "/"}}));
  const json written = to_json(*read_candidate(json{{"attributes", json::object()}, {"text", "Save"}}));
  EXPECT_EQ(written.size(), 12u) << written;
  EXPECT_TRUE(written["role"].is_null()) << written;
  EXPECT_EQ(written["text"], "Save");
}

}  // namespace
}  // namespace sivo::adaptive_locator
