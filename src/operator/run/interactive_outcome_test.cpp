// How an interactive page build that did not make its page ends the run: its words and its status.
#include "operator/run/interactive_outcome.h"
#include "operator/testing/case_rows.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

TEST(InteractiveOutcome, AnUnfinishedBuildIsWordedByWhatItSays) {
  const testing::Row<const char*, const char*> cases[] = {
      {"agent kernel model call failed: refused", "head: agent kernel model call failed: refused"},
      {"  the loop did not converge after 6 passes \n", "the loop did not converge after 6 passes"},
      {"Reached MAX ITERATIONS", "Reached MAX ITERATIONS"},
      {"hit the iteration ceiling", "hit the iteration ceiling"},
      {"Still converging on the layout", "Still converging on the layout"},
      {"I will keep repairing", "I will keep repairing"},
      {"keep building next run", "keep building next run"},
      // A detail that does not say so keeps its own spacing after the headline.
      {" spaced ", "head:  spaced "},
  };
  testing::expect_rows(cases, [&](const char* detail) { return word_build_outcome("head", detail); });
}

TEST(InteractiveOutcome, AFailedBuildEndsIncompleteAndAShippedOneKeepsItsWord) {
  struct Case {
    const char* status;
    const char* summary;
    bool failed;
    const char* ended;
    const char* shown;
  };
  const Case cases[] = {
      {"error", "could not create target directory: denied", true, "incomplete",
       "the interactive browser artifact was not built: could not create target directory: denied"},
      {"failed", "the page never rendered", true, "incomplete",
       "the interactive browser artifact was not built: the page never rendered"},
      {"incomplete", "MODEL_DIRECTED_BUILD_INCOMPLETE: reached the safety budget", true, "incomplete",
       "the interactive browser artifact was not built: MODEL_DIRECTED_BUILD_INCOMPLETE: reached the safety "
       "budget"},
      // The marker is the builder's own report of where it stopped, whatever status it came with.
      {"partial", "MODEL_DIRECTED_BUILD_INCOMPLETE: the loop did not converge", true, "incomplete",
       "MODEL_DIRECTED_BUILD_INCOMPLETE: the loop did not converge"},
      {"done", "Built the page.", false, "done", "Built the page."},
      {"partial", "Shipped an HONEST PARTIAL: the score does not count", false, "partial",
       "Shipped an HONEST PARTIAL: the score does not count"},
      {"cancelled", "Operator cancelled", false, "cancelled", "Operator cancelled"},
      {"needs-input", "Which colour?", false, "needs-input", "Which colour?"},
  };
  for (const auto& c : cases) {
    OperatorResult result;
    result.status = c.status;
    result.summary = c.summary;
    result.files_changed = {"/w/index.html"};
    EXPECT_EQ(settle_interactive_build_failure(result), c.failed) << c.summary;
    EXPECT_EQ(result.status, c.ended) << c.summary;
    EXPECT_EQ(result.summary, c.shown);
    EXPECT_EQ(result.files_changed, std::vector<std::string>{"/w/index.html"}) << "what was written stays";
  }
}

TEST(InteractiveOutcome, GeneratedPicturesAreWantedWhenTheReadOrItsSubjectsSaySo) {
  struct Case {
    const char* makes;
    Tristate pictures;
    std::vector<std::string> subjects;
    bool wanted;
  };
  const Case cases[] = {
      {"image", Tristate::yes, {}, true},        {"document", Tristate::unknown, {"a red fox"}, true},
      {"web_page", Tristate::unknown, {}, true}, {"game", Tristate::unknown, {}, true},
      {"web_page", Tristate::no, {}, false},     {"document", Tristate::unknown, {}, false},
      {"", Tristate::no, {"a red fox"}, true},
  };
  for (const auto& c : cases) {
    RequestRead read;
    read.makes = c.makes;
    read.needs_generated_pictures = c.pictures;
    EXPECT_EQ(request_wants_generated_pictures(read, c.subjects), c.wanted) << c.makes;
  }
}

TEST(InteractiveOutcome, TheVisualPagesFile) {
  struct Case {
    const char* request;
    std::vector<std::string> named;
    const char* target;
  };
  const Case cases[] = {
      {"make a fox page", {"notes.txt", "fox.HTM", "b.html"}, "/b/fox.HTM"},
      {"make a fox page", {"notes.txt"}, "/b/index.html"},
      {"make a fox page and an INDEX.HTML", {"fox.html"}, "/b/index.html"},
      {"make a fox page", {"/srv/site/fox.html"}, "/srv/site/fox.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(visual_page_target(c.request, c.named, "/b"), c.target) << c.request;
}

}  // namespace
}  // namespace sivo::operator_
