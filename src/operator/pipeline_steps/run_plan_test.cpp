// The persistent run plan: reading both shapes and refusing broken files, the roll-up of finished
// sub-items, the append-only contract held against the plan the system last wrote (a model that
// rewrites the file cannot delete items or mark them passed), and the checklist block.
#include "operator/pipeline_steps/run_plan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::pipeline_steps {
namespace {

namespace fs = std::filesystem;

RunPlanItem item(std::string id, bool passes = false, std::optional<std::string> notes = std::nullopt) {
  return RunPlanItem{id, "do " + id, {"pytest -q"}, passes, std::move(notes)};
}

struct PlanFileOnDisk : ::testing::Test {
  sivo::testing::TempDir dir;
  fs::path path = dir.path() / ".sivo" / "plan.json";
  void write(const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::string read() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(PlanFileOnDisk, ReadsBothShapesAndNamesWhatIsBroken) {
  EXPECT_FALSE(*load_run_plan(path)) << "no file: no plan, no error";
  write(R"([{"id":"a","desc":"x","passes":false}])");
  auto bare = load_run_plan(path);
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->size(), 1u);
  EXPECT_TRUE((*bare)->front().checks.empty());
  EXPECT_FALSE((*bare)->front().notes);

  struct Case {
    const char* text;
    const char* needle;
  };
  const Case broken[] = {
      {R"({"items":[{"id":"a","desc":"x"}]})", "missing field `passes`"},
      {R"({"items":[{"id":"a","desc":"x","passes":"no"}]})", "`passes`"},
      {R"({"items":[{"id":"a","id":"b","desc":"x","passes":false}]})", "duplicate field `id`"},
      {R"({"steps":[]})", "missing field `items`"},
      {R"("plan")", "struct RunPlan"},
      {"{", "could not parse run plan"},
  };
  for (const auto& c : broken) {
    write(c.text);
    auto loaded = load_run_plan(path);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_TRUE(loaded.error().message.starts_with("could not parse run plan " + path.string())) << c.text;
    EXPECT_NE(loaded.error().message.find(c.needle), std::string::npos) << loaded.error().message;
  }
}

TEST_F(PlanFileOnDisk, SavesWithKeysInOrderAndLeavesAbsentNotesOut) {
  ASSERT_TRUE(save_run_plan(path, {item("a"), item("b", true, "parent=a")}));
  const std::string text = read();
  EXPECT_LT(text.find("\"id\""), text.find("\"desc\""));
  EXPECT_LT(text.find("\"desc\""), text.find("\"checks\""));
  EXPECT_LT(text.find("\"checks\""), text.find("\"passes\""));
  EXPECT_EQ(text.find("\"notes\""), text.rfind("\"notes\"")) << "only the item with notes has the key";
  auto back = load_run_plan(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, (std::vector<RunPlanItem>{item("a"), item("b", true, "parent=a")}));
}

TEST_F(PlanFileOnDisk, AFolderThatCannotBeMadeIsNamedInTheError) {
  // The run's project folder is a plain file, so the plan's folder beneath it cannot exist.
  fs::create_directories(dir.path());
  std::ofstream(dir.path() / "project") << "not a folder";
  const fs::path blocked = dir.path() / "project" / ".sivo" / "plan.json";
  const Status saved = save_run_plan(blocked, {item("a")});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("could not create run plan dir " + blocked.parent_path().string() +
                                                ": "))
      << saved.error().message;
  EXPECT_FALSE(fs::exists(blocked));
}

TEST_F(PlanFileOnDisk, AFailedSerializeOrWriteIsNamedWithItsReasonAndLeavesNoPlan) {
  struct Case {
    const char* name;
    std::vector<RunPlanItem> items;
    bool block_the_write;  // a folder with something in it stands where the plan goes
    std::string prefix;
  };
  RunPlanItem not_utf8 = item("a");
  not_utf8.desc = "bytes \xff\xfe from a tool";
  const Case cases[] = {
      {"text that is not UTF-8", {not_utf8}, false, "could not serialize run plan " + path.string() + ": "},
      {"the file cannot be written", {item("a")}, true, "could not write run plan " + path.string() + ": "},
  };
  for (const auto& c : cases) {
    fs::remove_all(path.parent_path());
    fs::create_directories(path.parent_path());
    if (c.block_the_write) fs::create_directories(path / "held");
    Status saved = Status{};
    EXPECT_NO_THROW(saved = save_run_plan(path, c.items)) << c.name;
    ASSERT_FALSE(saved) << c.name;
    EXPECT_TRUE(saved.error().message.starts_with(c.prefix)) << c.name << ": " << saved.error().message;
    EXPECT_GT(saved.error().message.size(), c.prefix.size()) << c.name << ": the reason follows";
    EXPECT_FALSE(fs::is_regular_file(path)) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
              c.block_the_write ? 1 : 0)
        << c.name << ": no half-written file is left beside the plan";
  }
}

// A link planted beside the plan or at it is never written through: the plan is a file of its
// own, private to the node, and what the link points at keeps its text.
TEST_F(PlanFileOnDisk, ALinkBesideOrAtThePlanIsNeverWrittenThrough) {
  for (const char* planted : {"plan.json.tmp", "plan.json"}) {
    SCOPED_TRACE(planted);
    fs::remove_all(path.parent_path());
    fs::create_directories(path.parent_path());
    const fs::path elsewhere = dir.path() / (std::string("elsewhere-") + planted);
    std::ofstream(elsewhere) << "someone else's file";
    fs::create_symlink(elsewhere, path.parent_path() / planted);
    ASSERT_TRUE(save_run_plan(path, {item("a")}));
    std::stringstream kept;
    kept << std::ifstream(elsewhere).rdbuf();
    EXPECT_EQ(kept.str(), "someone else's file");
    EXPECT_FALSE(fs::is_symlink(path));
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    auto back = load_run_plan(path);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, (std::vector<RunPlanItem>{item("a")}));
  }
}

TEST(RunPlan, TheCurrentItemAndTheRollUp) {
  const std::vector<RunPlanItem> items = {item("a", true), item("b"), item("c"), item("b1", true, "parent=b"),
                                          item("b2", false, "parent=b")};
  EXPECT_EQ(current_run_plan_item(items)->id, "b2") << "an unfinished sub-item of the first open item";
  auto deeper = items;
  deeper.push_back(item("b2x", true, "parent=b2"));
  deeper.push_back(item("b2y", false, "parent=b2"));
  EXPECT_EQ(current_run_plan_item(deeper)->id, "b2y")
      << "a split sub-item is worked through its own children";
  EXPECT_EQ(run_plan_children(items, "b").size(), 2u);
  EXPECT_FALSE(roll_up_run_plan(items)[1].passes) << "one sub-item still open";
  auto done = items;
  done[4].passes = true;
  EXPECT_TRUE(roll_up_run_plan(done)[1].passes);
  EXPECT_FALSE(roll_up_run_plan(done)[2].passes) << "an item without sub-items is not rolled up";
  EXPECT_FALSE(all_items_pass({}));
  EXPECT_EQ(count_passing_items(done), 3u);
}

TEST(RunPlan, TheContractNamesEveryViolationInOrder) {
  const std::vector<RunPlanItem> stored = {item("a"), item("b"), item("c")};
  struct Case {
    std::vector<RunPlanItem> next;
    std::optional<std::string> expected;
  };
  RunPlanItem changed = item("b");
  changed.desc = "something else";
  changed.checks = {};
  RunPlanItem empty_desc = item("e");
  empty_desc.desc = "  ";
  const Case cases[] = {
      {{item("a"), item("b"), item("c"), item("d")}, std::nullopt},
      {{item("a"), item("c")}, "run plan update rejected: b was deleted"},
      {{item("a"), changed, item("c")}, "run plan update rejected: b desc changed; b checks changed"},
      {{item("a"), item("b"), item("c"), item("a")}, "run plan update rejected: duplicate item id a"},
      {{item("a"), item("b"), item("c"), item("d", true)},
       "run plan update rejected: d appended with passes=true"},
      {{item("a"), item("b"), item("c"), empty_desc}, "run plan update rejected: e appended with empty desc"},
      {{item("a", true), item("b"), item("c", false, "parent=x")},
       "run plan update rejected: a passes changed outside the system; c notes changed"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_plan_contract_violation(stored, c.next), c.expected);
}

TEST_F(PlanFileOnDisk, TheKeeperHoldsTheFileToThePlanTheSystemWrote) {
  ASSERT_TRUE(save_run_plan(path, {item("a"), item("a1", false, "parent=a"), item("b")}));
  RunPlanKeeper keeper(path);
  auto first = keeper.sync();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), 3u);

  // The model appends an item: accepted and kept.
  ASSERT_TRUE(save_run_plan(path, {item("a"), item("a1", false, "parent=a"), item("b"), item("c")}));
  auto appended = keeper.sync();
  ASSERT_TRUE(appended && *appended);
  EXPECT_EQ((*appended)->size(), 4u);

  // The model marks its own item passed: refused, although the file it rewrote is "consistent"
  // with itself.
  ASSERT_TRUE(save_run_plan(path, {item("a"), item("a1", true, "parent=a"), item("b"), item("c")}));
  auto flipped = keeper.sync();
  ASSERT_FALSE(flipped);
  EXPECT_EQ(flipped.error().message, "run plan update rejected: a1 passes changed outside the system");

  // The model deletes the file the system wrote.
  RunPlanKeeper other(path);
  ASSERT_TRUE(save_run_plan(path, {item("a"), item("b")}));
  ASSERT_TRUE(other.sync());
  fs::remove(path);
  auto gone = other.sync();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "run plan update rejected: a was deleted; b was deleted");
}

TEST_F(PlanFileOnDisk, TheKeeperRollsUpAndWritesOnlyWhenSomethingChanged) {
  ASSERT_TRUE(save_run_plan(path, {item("a"), item("a1", true, "parent=a")}));
  RunPlanKeeper keeper(path);
  auto synced = keeper.sync();
  ASSERT_TRUE(synced && *synced);
  EXPECT_TRUE((*synced)->front().passes) << "every sub-item passed: the parent is passed";
  EXPECT_TRUE((*load_run_plan(path))->front().passes) << "and written back";
  const auto written = fs::last_write_time(path);
  ASSERT_TRUE(keeper.sync());
  EXPECT_EQ(fs::last_write_time(path), written) << "nothing changed: nothing written";
  EXPECT_EQ(run_plan_block(**synced), "");
}

TEST(RunPlan, ASplitItemGetsSmallerChildrenUpToTheDepthLimit) {
  const RunPlanItem parser{"a1", "Fix parser", {"cargo test", " "}, false, std::nullopt};
  auto split =
      decompose_run_plan_items({parser}, "a1", "verification gate rejected current run-plan item", 3);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 4u) << "the parent stays; the blank check makes no child";
  EXPECT_EQ((*split)[0], parser);
  EXPECT_EQ((*split)[1].id, "a1-d1-1-prepare-focused-evidence-and-target-files-for-fi");
  EXPECT_EQ((*split)[2].id, "a1-d1-2-implement-only-the-smallest-fix-for-fix-parser");
  EXPECT_EQ((*split)[3].id, "a1-d1-3-verify-cargo-test-for-fix-parser");
  EXPECT_EQ((*split)[3].checks, std::vector<std::string>{"cargo test"});
  EXPECT_EQ((*split)[1].notes,
            "adapt_decomp parent=a1 decomp_depth=1 reason=verification_gate_rejected_current_run-plan_item");
  EXPECT_FALSE((*split)[1].passes);
  // The current item is now the first child; an item without checks gets three children.
  EXPECT_EQ(current_run_plan_item(*split)->id, (*split)[1].id);
  auto plain = decompose_run_plan_items({{"p", "Ship it", {}, false, std::nullopt}}, "p", "why", 3);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 4u);
  EXPECT_EQ((*plain)[1].desc, "Locate the concrete failing surface for: Ship it");
  // At the limit the run ends honestly; an unknown item is an error.
  const RunPlanItem deep{"x", "deep", {}, false, "adapt_decomp parent=w decomp_depth=3 reason=r"};
  auto stopped = decompose_run_plan_items({deep}, "x", "why", 3);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message.starts_with(
      "HONEST-INCOMPLETE: run-plan item `x` failed at decomposition depth 3, reaching "
      "OPERATOR_MAX_DECOMP_DEPTH=3."))
      << stopped.error().message;
  EXPECT_FALSE(decompose_run_plan_items({deep}, "nope", "why", 3));
  for (const auto& [value, depth] :
       std::vector<std::pair<std::string, uint32_t>>{{"0", 3}, {"5", 5}, {"x", 3}}) {
    MapEnv env{{"OPERATOR_MAX_DECOMP_DEPTH", value}};
    EXPECT_EQ(max_decomposition_depth(env), depth) << value;
  }
}

// The system's own changes go through the keeper, so the next look at the file accepts them.
TEST_F(PlanFileOnDisk, TheKeepersOwnSplitAndPassAreNoViolations) {
  ASSERT_TRUE(save_run_plan(path, {item("a"), item("b")}));
  RunPlanKeeper keeper(path);
  ASSERT_TRUE(keeper.sync());
  auto split = keeper.decompose("a", "why", 3);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->size(), 5u) << "a's three children after both";
  auto passed = keeper.mark_passed("b");
  ASSERT_TRUE(passed);
  EXPECT_TRUE((*passed)[1].passes);
  EXPECT_FALSE(passed->back().passes);
  auto synced = keeper.sync();
  ASSERT_TRUE(synced && *synced) << (synced ? "" : synced.error().message);
  EXPECT_EQ((*synced)->size(), 5u);
  EXPECT_TRUE((**load_run_plan(path))[1].passes);
  EXPECT_FALSE(keeper.mark_passed("nope"));
}

TEST(RunPlan, TheBlockNamesTheCurrentItem) {
  const std::string block = run_plan_block({item("a", true), item("b")});
  EXPECT_TRUE(
      block.starts_with("\n\nPERSISTENT RUN PLAN: 1/2 item(s) passed. Work ONLY this highest-priority "
                        "unfinished item in this iteration:\n- id: b\n- desc: do b\n"))
      << block;
}

}  // namespace
}  // namespace sivo::operator_::pipeline_steps
