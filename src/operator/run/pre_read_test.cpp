// The request pre-read: the lane's answer read field by field, the summary line, and the stage
// through a stand-in decision entry (its failures all give the unknown record).
#include "operator/run/pre_read.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "operator/testing/slow_decision.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

TEST(PreRead, ReadsTheAnswerFieldByField) {
  const auto full = parse_pre_read_answer(
      R"(Sure: {"makes":"web_page","interactive":true,"real_time_3d":false,"changes_files":"yes","how_much":"small",)"
      R"("each_needs_its_own_picture":[" cat ","dog","cat",7]} thanks)");
  ASSERT_TRUE(full.readable);
  EXPECT_EQ(full.read.makes, "web_page");
  EXPECT_EQ(full.read.interactive, Tristate::yes);
  EXPECT_EQ(full.read.real_time_3d, Tristate::no);
  EXPECT_EQ(full.read.changes_files, Tristate::unknown) << "a text is no boolean";
  EXPECT_EQ(full.read.how_much, "small");
  EXPECT_EQ(full.read.by, ReadProvenance::main_model);
  EXPECT_EQ(full.picture_subjects, (std::vector<std::string>{"cat", "dog"}));

  struct Case {
    const char* answer;
    bool readable;
    const char* makes;
  };
  const Case cases[] = {
      {"{}", false, ""},
      {"no braces at all", false, ""},
      {"} wrong order {", false, ""},
      {R"({"makes":"Game"})", false, ""},
      {R"({"makes":"Game","interactive":true})", true, ""},
      {R"({"makes":" game "})", true, "game"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_pre_read_answer(c.answer);
    EXPECT_EQ(parsed.readable, c.readable) << c.answer;
    EXPECT_EQ(parsed.read.makes, c.makes) << c.answer;
    if (!c.readable) {
      EXPECT_EQ(parsed.read.by, ReadProvenance::no_one);
    }
  }
}

TEST(PreRead, PictureSubjectsAreCutAndCapped) {
  json names = json::array();
  for (int i = 0; i < 10; ++i) names.push_back("thing " + std::to_string(i));
  names[1] = " thing 0 ";
  names[2] = std::string(100, 'x');
  const auto parsed =
      parse_pre_read_answer(json{{"makes", "image"}, {"each_needs_its_own_picture", names}}.dump());
  ASSERT_EQ(parsed.picture_subjects.size(), 8u);
  EXPECT_EQ(parsed.picture_subjects[1], std::string(60, 'x'));
}

TEST(PreRead, SchemaAsksForEveryField) {
  const json schema = pre_read_schema();
  EXPECT_EQ(schema["required"].size(), 13u);
  EXPECT_EQ(schema["required"][0], "makes");
  EXPECT_EQ(schema["required"][12], "how_much");
  EXPECT_FALSE(schema["additionalProperties"].get<bool>());
  EXPECT_EQ(pre_read_messages("x")[1]["content"], "They wrote:\nx");
}

TEST(PreRead, SummaryLine) {
  RequestRead read;
  read.makes = "web_page";
  read.how_much = "whole_project";
  read.interactive = Tristate::yes;
  read.by = ReadProvenance::main_model;
  const std::string line = pre_read_summary_line(read, {"a"}, "build it");
  EXPECT_EQ(line.rfind("[RequestRead] by=MainModel makes=Some(WebPage) interactive=Some(true) 3d=None", 0),
            0u)
      << line;
  EXPECT_NE(line.find("one_each_for=[\"a\"] how_much=Some(WholeProject) for: build it"), std::string::npos)
      << line;
}

class PreReadStage : public ::testing::Test {
 protected:
  server::AppState state_{server::AppStateInit{}};
};

TEST_F(PreReadStage, EveryFailureGivesTheUnknownRead) {
  struct Case {
    const char* name;
    Result<std::string> answer;
    const char* line;
  };
  const Case cases[] = {
      {"lane error", fail("connection refused"), "[RequestRead] lane error on port 9 (connection refused)"},
      {"time-out", fail("the decision timed out"), "[RequestRead] lane timed out after 15000ms"},
      {"unreadable", Result<std::string>("{}"),
       "[RequestRead] the lane answered something this cannot read ({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    OperatorServices services;
    int asked = 0;
    testing::script_decisions(services).ask =
        [&](LaneDecisionAsk ask) -> boost::asio::awaitable<Result<std::string>> {
      ++asked;
      EXPECT_EQ(ask.max_tokens, 320u);
      EXPECT_EQ(ask.time_limit_secs, 15u);
      co_return c.answer;
    };
    const RequestRead read =
        sivo::testing::run_awaitable(pre_read_request(services, operator_runs(state_), "make a page", 9));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(read.by, ReadProvenance::no_one);
    EXPECT_TRUE(read.makes.empty());
    EXPECT_TRUE(capture.contains(c.line));
  }
}

// A lane call that never ends (here it waits on a timer of an hour) is bounded by the window as a
// whole: the read is unknown with the time-out line naming the window, and the call is cancelled
// rather than left waiting (the io context only runs dry once it has ended). Within the window an
// answer is read as usual.
TEST_F(PreReadStage, TheWholeLaneCallIsBoundedByTheWindow) {
  for (const auto& c : operator_::testing::kWindowCases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    const MapEnv env{{"SIVO_PRE_READ_WINDOW_MS", "150"}};
    OperatorServices services;
    operator_::testing::SlowDecision lane{c.answers_after, R"({"makes":"game","interactive":true})"};
    lane.install(services, env);
    const RequestRead read =
        sivo::testing::run_awaitable(pre_read_request(services, operator_runs(state_), "make a game", 9));
    EXPECT_EQ(lane.seen.time_limit_secs, 1u) << "the lane's own limit is the window in whole seconds";
    EXPECT_EQ(lane.cancelled, c.timed_out);
    EXPECT_EQ(capture.contains("[RequestRead] lane timed out after 150ms - unknown"), c.timed_out);
    EXPECT_EQ(read.by, c.timed_out ? ReadProvenance::no_one : ReadProvenance::main_model);
    EXPECT_EQ(read.makes, c.timed_out ? "" : "game");
    EXPECT_TRUE(capture.contains("[RequestRead] by=")) << "the summary line follows either way";
  }
}

TEST(PreRead, TheWindowIsASetting) {
  EXPECT_EQ(pre_read_window(MapEnv{}), std::chrono::milliseconds(15000));
  EXPECT_EQ(pre_read_window(MapEnv{{"SIVO_PRE_READ_WINDOW_MS", "2500"}}), std::chrono::milliseconds(2500));
  EXPECT_EQ(pre_read_window(MapEnv{{"SIVO_PRE_READ_WINDOW_MS", "5"}}), std::chrono::milliseconds(100));
  EXPECT_EQ(pre_read_window(MapEnv{{"SIVO_PRE_READ_WINDOW_MS", "soon"}}), std::chrono::milliseconds(15000));
}

TEST(PreRead, TaggerLabelsCompleteTheRead) {
  EXPECT_TRUE(pre_read_tagger_enabled(MapEnv{{"SIVO_PRETHINK_TAGGER", "on"}}));
  EXPECT_FALSE(pre_read_tagger_enabled(MapEnv{{"SIVO_PRETHINK_TAGGER", "yes"}}));
  EXPECT_FALSE(pre_read_tagger_enabled(MapEnv{{"SIVO_PRETHINK_TAGGER", "TRUE"}}));
  RequestRead model;
  model.makes = "words";
  model.by = ReadProvenance::main_model;
  EXPECT_FALSE(merge_tagger_labels(model, {{"make_image"}, {}}));
  EXPECT_EQ(model.makes, "words");
  EXPECT_EQ(model.by, ReadProvenance::main_model);
  RequestRead unknown;
  EXPECT_TRUE(merge_tagger_labels(unknown, {{"ask_question", "make_video"}, {"control_desktop"}}));
  EXPECT_EQ(unknown.makes, "video") << "make_video ranks before ask_question";
  EXPECT_EQ(unknown.needs_tools, Tristate::yes);
  EXPECT_EQ(unknown.by, ReadProvenance::tagger);
  RequestRead partial;
  partial.interactive = Tristate::yes;
  partial.by = ReadProvenance::main_model;
  EXPECT_TRUE(merge_tagger_labels(partial, {{"make_doc"}, {}}));
  EXPECT_EQ(partial.by, ReadProvenance::model_and_tagger);
}

TEST_F(PreReadStage, TheTaggerIsAskedOnlyWhenSwitchedOn) {
  for (const char* value : {"1", "no"}) {
    log::Capture capture;
    const MapEnv env{{"SIVO_PRETHINK_TAGGER", value}};
    OperatorServices services;
    services.env = &env;
    int tagged = 0;
    testing::ScriptedDecisionLane& lane = testing::script_decisions(services);
    lane.ask = [](LaneDecisionAsk) -> boost::asio::awaitable<Result<std::string>> {
      co_return fail("the decision timed out");
    };
    lane.tags = [&](std::string) -> boost::asio::awaitable<std::optional<RequestTags>> {
      ++tagged;
      co_return RequestTags{{"make_video"}, {}};
    };
    const RequestRead read = sivo::testing::run_awaitable(
        pre_read_request(services, operator_runs(state_), "a clip of my cat", 9));
    if (std::string(value) == "1") {
      EXPECT_EQ(tagged, 1);
      EXPECT_EQ(read.makes, "video");
      EXPECT_EQ(read.by, ReadProvenance::tagger);
      EXPECT_TRUE(capture.contains(
          "[RequestRead] tagger gating=[\"make_video\"] advisory_classA=[] (added anything: true)"));
    } else {
      EXPECT_EQ(tagged, 0);
      EXPECT_EQ(read.by, ReadProvenance::no_one);
    }
  }
}

TEST_F(PreReadStage, PictureSubjectsAreKeptForTheRequest) {
  OperatorServices services;
  testing::script_decisions(services).ask =
      [](LaneDecisionAsk) -> boost::asio::awaitable<Result<std::string>> {
    co_return std::string(R"({"makes":"image","each_needs_its_own_picture":["a cat","a dog"]})");
  };
  (void)sivo::testing::run_awaitable(
      pre_read_request(services, operator_runs(state_), "draw my cat and my dog", 9));
  EXPECT_EQ(
      lookup_picture_subjects(operator_runs(state_), "ctx\n## Operator request\n draw my cat and my dog "),
      (std::vector<std::string>{"a cat", "a dog"}));
  EXPECT_TRUE(lookup_picture_subjects(operator_runs(state_), "something else").empty());
}

TEST_F(PreReadStage, TheSummaryNamesWhatTheCacheHoldsForTheRequest) {
  // A second read of the same request that gets no answer leaves the cache as the first read left
  // it, and its summary line names that list.
  OperatorServices services;
  bool answer = true;
  testing::script_decisions(services).ask =
      [&](LaneDecisionAsk) -> boost::asio::awaitable<Result<std::string>> {
    if (!answer) co_return fail("the decision timed out");
    co_return std::string(R"({"makes":"image","each_needs_its_own_picture":["a cat","a dog"]})");
  };
  (void)sivo::testing::run_awaitable(
      pre_read_request(services, operator_runs(state_), "draw my cat and my dog", 9));
  answer = false;
  log::Capture capture;
  const RequestRead read = sivo::testing::run_awaitable(
      pre_read_request(services, operator_runs(state_), "draw my cat and my dog", 9));
  EXPECT_EQ(read.by, ReadProvenance::no_one);
  EXPECT_TRUE(capture.contains("one_each_for=[\"a cat\", \"a dog\"] how_much=None for: draw my cat"));
}

TEST_F(PreReadStage, AnEmptyRequestAsksNothing) {
  log::Capture capture;
  OperatorServices services;
  bool asked = false;
  testing::script_decisions(services).ask =
      [&](LaneDecisionAsk) -> boost::asio::awaitable<Result<std::string>> {
    asked = true;
    co_return std::string("{}");
  };
  const RequestRead read =
      sivo::testing::run_awaitable(pre_read_request(services, operator_runs(state_), "   ", 9));
  EXPECT_FALSE(asked);
  EXPECT_EQ(read.by, ReadProvenance::no_one);
  EXPECT_TRUE(capture.contains("[RequestRead] empty request - nothing to read"));
}

}  // namespace
}  // namespace sivo::operator_
