#include "operator/entry/run_notes.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

using nlohmann::json;

TEST(RunNotes, TheBriefLeavesOutEveryEmptyListAndStandsBeforeTheOtherNotes) {
  const json clear = {{"goal", "Make a portal"},
                      {"scope", {"Build it."}},
                      {"non_goals", {"No gates."}},
                      {"constraints", {"Stay light."}},
                      {"acceptance", {"It exists.", "Report."}},
                      {"questions", json::array()},
                      {"assumptions", json::array()}};
  EXPECT_EQ(auto_spec_note(clear),
            "AUTO-SPEC (Layer 1)\n- Goal: Make a portal\n- Scope:\n  - Build it.\n- Non-goals:\n  - No gates.\n"
            "- Constraints:\n  - Stay light.\n- Acceptance criteria:\n  - It exists.\n  - Report.\n"
            "- Flow: Spec -> Verify -> Environment. Use acceptance criteria as the run-plan contract, then "
            "iterate through the existing verify gate.\n");
  json asked = clear;
  asked["assumptions"] = {"Likely target."};
  asked["questions"] = {"What target?"};
  const std::string note = auto_spec_note(asked);
  EXPECT_NE(note.find("  - Report.\n- Assumptions:\n  - Likely target.\n- Clarifying questions surfaced "
                      "non-blockingly:\n  - What target?\n- Flow: "),
            std::string::npos)
      << note;

  std::optional<std::string> notes;
  prepend_run_note(notes, "SPEC");
  EXPECT_EQ(notes, "SPEC") << "alone, the brief is the notes, with no separator";
  std::optional<std::string> more = std::string("context");
  append_run_note(more, "root");
  prepend_run_note(more, "SPEC");
  EXPECT_EQ(more, "SPEC\n---\n\ncontext\n\n---\n\nroot");
}

TEST(RunNotes, TheRootNoteNamesTheWorktreeOnlyWhenTheRunIsIsolated) {
  EXPECT_EQ(attached_root_note({.root = "  "}), "");
  const std::string plain = attached_root_note({.root = "/home/u/site"});
  EXPECT_TRUE(plain.starts_with("ATTACHED PROJECT ROOT\n- Active project root: /home/u/site\n- Use this exact root"))
      << plain;
  EXPECT_TRUE(plain.ends_with("continue inside it instead of bootstrapping a second build.")) << plain;
  const std::string isolated = attached_root_note(
      {.root = "/tmp/wt/site", .original = "/home/u/site", .worktree = "/tmp/wt", .branch = "sivo/run-1"});
  EXPECT_TRUE(isolated.starts_with(plain.substr(0, 40)));
  EXPECT_TRUE(isolated.ends_with(
      "bootstrapping a second build.\n- Code worktree isolation is active for this run.\n- Original project root "
      "is protected: /home/u/site\n- Isolated git worktree root: /tmp/wt\n- Branch: sivo/run-1\n- Make code "
      "changes only inside the active project root; report the diff summary before merge/release."))
      << isolated;
}

TEST(RunNotes, ThePreflightCutsEachTextToItsShare) {
  const std::string wide(1000, 'x');
  const std::string text = builder_preflight_text("a  b\n c", wide, "design", wide);
  EXPECT_TRUE(text.starts_with("## Builder Preflight\nTreat this as a build task that should use the richer Operator "
                               "workflow.\nRarerorid studio catalog:\na b c\n\nCurrent workspaces:\n" +
                               std::string(320, 'x') + "...\n\nDesign side-agent findings:\ndesign\n\n"
                               "Implementation side-agent findings:\n" + std::string(420, 'x') + "...\n\nPrefer"))
      << text;
  EXPECT_EQ(design_brief_tools().size(), 6u);
  EXPECT_EQ(implementation_brief_tools().size(), 5u);
}

}  // namespace
}  // namespace sivo::operator_
