// What the operator already knows reaches its model, through the built binary with the scripted
// OpenAI-wire lane as the run's model: a preference the person stored is in the system message of
// the direct answer of a read (and another account's preference is not); a code run's research
// prompt carries the continuity block with what an earlier run of the conversation left; and each
// form of short app-control command is dispatched to the app-control route without a model,
// while a question about the same thing is not.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "code_task_node.h"
#include "core/testing/write_file.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-operator";
constexpr const char* kDirectAnswer = "You are Sivo Operator. Answer directly and concisely.";
constexpr const char* kPreferenceHeading = "\n\nThe user's learned preferences - apply them:\n";

// Every message text of the requests the lane was sent that holds `needle`.
std::vector<std::string> lane_texts_holding(const Lane& lane, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& list : {lane.completions(), lane.side_requests()})
    for (const json& body : list)
      if (body.contains("messages") && body["messages"].is_array())
        for (const json& m : body["messages"])
          if (m.contains("content") && m["content"].is_string() &&
              m["content"].get<std::string>().find(needle) != std::string::npos)
            out.push_back(m["content"]);
  return out;
}

struct ReadingNode {
  TempDir work;
  fs::path data = work.path() / "data";
  fs::path project = work.path() / "project";
  uint16_t port = free_port();
  Lane lane;
  std::unique_ptr<NodeProcess> node;
  TwoAccountTokens tokens;

  explicit ReadingNode(json read, std::map<std::string, std::string> more = {})
      : lane(kModel, {}, std::move(read)) {
    sivo::testing::write_file(project / "notes.txt", "The picnic moved to Saturday.\n");
    lane.answer_prompts_containing(kDirectAnswer, {"  The picnic is on Saturday.\n"});
    auto env = operator_node_env(data, port, lane.port());
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    env["HOME"] = (work.path() / "home").string();
    for (auto& [k, v] : more) env[k] = v;
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    tokens = sign_in_owner_and_guest(port, node->output());
  }
  json run(const std::string& task, const std::string& session) {
    return run_operator_task(port, tokens.owner, task, kModel, session, project);
  }
};

std::string summary_of(const json& status) {
  return status.contains("result") ? status["result"].value("summary", "") : std::string();
}

// The owner's preference and a plain fact, and the guest's preference, through the memory route.
void store_preferences(const ReadingNode& n) {
  const OperatorNode api{n.port};
  struct Stored {
    const std::string* token;
    std::string key, value;
  };
  for (const Stored& s : {Stored{&n.tokens.owner, "preference_tone", "Answer in one short sentence."},
                          Stored{&n.tokens.owner, "favourite_colour", "Teal is the favourite colour."},
                          Stored{&n.tokens.guest, "preference_units", "Use imperial units everywhere."}}) {
    const auto saved = api.call("POST", "/api/memory", *s.token,
                                json{{"key", s.key}, {"value", s.value}, {"type", "facts"}}.dump());
    ASSERT_EQ(saved.first, 200) << saved.second;
    ASSERT_TRUE(saved.second.contains("id")) << saved.second;
  }
}

void expect_owner_preferences_only(const std::string& system) {
  EXPECT_TRUE(system.ends_with(std::string(kPreferenceHeading) + "- Answer in one short sentence."))
      << system.substr(system.size() > 800 ? system.size() - 800 : 0);
  EXPECT_EQ(system.find("imperial"), std::string::npos) << "another account's preference stays its own";
  EXPECT_EQ(system.find("Teal"), std::string::npos) << "a fact that is no preference is not one";
}

// A read of a named file and a message the model answers alone are both the operator's direct
// answer: one tool-free call whose system message ends with the account's own preferences.
TEST(OperatorLearnedContext, TheDirectAnswerCarriesTheAccountsOwnPreferences) {
  struct Case {
    const char* name;
    json read;
    std::string request;  // "{notes}" stands for the notes file's path
  };
  const std::vector<Case> cases = {
      {"a local read",
       {{"makes", "words"}, {"reviews_existing_work", false}, {"changes_files", false}, {"say", "On it."}},
       "read {notes} and tell me what it says"},
      {"the simple reply",
       {{"makes", "words"},
        {"changes_files", false},
        {"needs_tools", false},
        {"how_much", "small"},
        {"answerable_from_the_message_alone", true},
        {"say", "On it."}},
       "hello there, how are you today"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadingNode n(c.read);
    ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
    ASSERT_FALSE(n.tokens.guest.empty());
    store_preferences(n);
    std::string request = c.request;
    if (const size_t at = request.find("{notes}"); at != std::string::npos)
      request.replace(at, 7, (n.project / "notes.txt").string());

    const json status = n.run(request, "pref1");
    EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
    EXPECT_EQ(summary_of(status), "The picnic is on Saturday.") << "the answer is the trimmed reply";
    const std::vector<json> answers = n.lane.completions_containing(kDirectAnswer);
    ASSERT_EQ(answers.size(), 1u) << n.node->output();
    EXPECT_EQ(answers[0].value("tools", json::array()), json::array()) << "a direct answer offers no tools";
    expect_owner_preferences_only(answers[0]["messages"][0]["content"]);
  }
}

// The first run of the conversation fixes the test and leaves what it learned; the second run of
// the same task is given it in its research prompt, inside the continuity block that follows the
// project's own context.
TEST(OperatorLearnedContext, ACodeRunsPromptCarriesWhatTheEarlierRunOfTheConversationLeft) {
  using namespace code_task;
  auto lane = code_lane();
  Lane* model = lane.get();
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());

  const auto first = n.start("continuity", kTask, repo);
  ASSERT_EQ(first.first, 200) << first.second;
  EXPECT_EQ(status_word(n.wait_end("continuity")), "done") << n.node->output();
  const size_t first_research = model->completions_containing(kResearchMarker).size();
  ASSERT_GE(first_research, 1u);
  const std::string first_system =
      model->completions_containing(kResearchMarker)[0]["messages"][0]["content"];
  // The block ends where the next context text begins.
  auto continuity_of = [](const std::string& system) {
    const size_t block = system.find("## Operator Continuity\n");
    if (block == std::string::npos) return std::string();
    return system.substr(block, system.find("\n\n---\n\n", block) - block);
  };
  const std::string before = continuity_of(first_system);
  EXPECT_TRUE(
      before.starts_with("## Operator Continuity\n\n### Prior lessons, solutions & mission checkpoints\n"
                         "- [insight] Operator insight [principle]: Always go the extra mile"))
      << first_system.substr(0, 3000);
  EXPECT_EQ(before.find(std::string("'") + kTask + "'"), std::string::npos)
      << "nothing was learned of it yet";

  // The task is fixed again on a fresh copy of the bug.
  write(repo / "calc.py", "def add(a, b):\n    return a - b\n");
  const auto second = n.start("continuity", kTask, repo);
  ASSERT_EQ(second.first, 200) << second.second;
  (void)n.wait_end("continuity");
  const std::vector<json> research = model->completions_containing(kResearchMarker);
  ASSERT_GT(research.size(), first_research) << n.node->output();
  const std::string system = research[first_research]["messages"][0]["content"];
  const std::string continuity = continuity_of(system);
  ASSERT_FALSE(continuity.empty()) << system.substr(0, 3000);
  // What the first run left for its task is quoted by the task's name.
  const size_t learned = continuity.find(std::string(" for '") + kTask + "'");
  ASSERT_NE(learned, std::string::npos) << continuity;
  const size_t line = continuity.rfind('\n', learned) + 1;
  EXPECT_EQ(continuity.substr(line, 3), "- [") << continuity.substr(line, 300);
  const size_t block = system.find(continuity);
  EXPECT_LT(block, system.find(kResearchMarker)) << "the run's context comes before the phase's own text";
  // The execute loop's turns keep their room for the work: the block is not repeated there.
  const std::vector<json> execute = model->completions_containing(kExecuteMarker);
  ASSERT_FALSE(execute.empty());
  for (const json& turn : execute) EXPECT_EQ(turn.dump().find("## Operator Continuity"), std::string::npos);
}

TEST(OperatorLearnedContext, EachAppControlFormIsDispatchedAndAQuestionIsNot) {
  ReadingNode n({{"makes", "words"},
                 {"changes_files", false},
                 {"needs_tools", false},
                 {"answerable_from_the_message_alone", true},
                 {"say", "On it."}});
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  struct Case {
    std::string request;
    std::string dispatched;  // "action=value", or empty for a request left to the other routes
  };
  const std::vector<Case> cases = {
      {"switch to dark mode", "set_theme=dark"},
      {"Light theme, please!", "set_theme=light"},
      {"midnight", "set_theme=midnight"},
      {"go to the dashboard", "open_page=dashboard"},
      {"workbench", "open_page=rarerorid"},
      {"open the chat settings", "open_page=chat"},
      {"open settings", "open_settings=essentials"},
      {"open vs code", "open_editor="},
      {"use all gpus", "set_gpu_mode=all"},
      {"single gpu", "set_gpu_mode=single"},
      {"change the mascot to the cat", "set_mascot=cat"},
      {"use the bird", "set_mascot=vavez"},
      {"set accent to grey", "set_accent=gray"},
      {"what is dark mode", ""},
      {"can you switch to dark mode", ""},
  };
  int session = 0;
  for (const Case& c : cases) {
    const size_t before = n.node->output().size();
    const size_t turns = n.lane.completions().size();
    const json status = n.run(c.request, "app" + std::to_string(++session));
    const std::string said = n.node->output().substr(before);
    const size_t line = said.find("[operator] DISPATCH -> deterministic_app_control: ");
    if (c.dispatched.empty()) {
      EXPECT_EQ(line, std::string::npos) << c.request << "\n" << said;
      continue;
    }
    ASSERT_NE(line, std::string::npos) << c.request << "\n" << said;
    const size_t value = line + std::string_view("[operator] DISPATCH -> deterministic_app_control: ").size();
    EXPECT_EQ(said.substr(value, said.find('\n', value) - value), c.dispatched) << c.request;
    // No window of the account is open: the route says so instead of claiming the change.
    EXPECT_NE(status.value("status", ""), "done") << c.request << status;
    EXPECT_NE(summary_of(status).find("NOT APPLIED: no app window is connected"), std::string::npos)
        << c.request << status;
    // The route needs no model: the lane saw no kernel turn for the command.
    EXPECT_EQ(n.lane.completions().size(), turns) << c.request;
  }
}

// The desktop's file manager is asked through its shell, which this machine does not have: a
// stand-in on the node's PATH answers the exact probe command line with two windows (one folder
// twice) and notes that it ran.
TEST(OperatorLearnedContext, ARequestAboutTheOpenFolderIsToldWhichFoldersTheFileManagerShows) {
  TempDir tools;
  const fs::path ran = tools.path() / "probe-ran";
  sivo::testing::write_file(
      tools.path() / "bin" / "powershell",
      "#!/bin/sh\n"
      "[ \"$1 $2 $3\" = \"-NoProfile -NonInteractive -Command\" ] || exit 3\n"
      "case \"$4\" in *Shell.Application*LocationURL*) ;; *) exit 4;; esac\n"
      "touch '" +
          ran.string() +
          "'\n"
          "printf 'file:///C:/My%%20Docs\\nfile:///D:/Work\\nfile:///C:/My%%20Docs\\n'\n");
  fs::permissions(tools.path() / "bin" / "powershell", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ReadingNode n({{"makes", "words"},
                 {"changes_files", false},
                 {"answerable_from_the_message_alone", true},
                 {"say", "On it."}},
                {{"PATH", (tools.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  const std::string note =
      "folders open in the file manager right now (the person means one of these): C:\\My Docs; D:\\Work";

  (void)n.run("which kinds of tea are green teas", "folder0");
  EXPECT_FALSE(fs::exists(ran)) << "a request about no open folder asks nothing";
  EXPECT_TRUE(lane_texts_holding(n.lane, "folders open in the file manager").empty());

  (void)n.run("how many photos are in the folder I have open", "folder1");
  EXPECT_TRUE(fs::exists(ran)) << n.node->output();
  EXPECT_NE(n.node->output().find("[Operator] desktop context: " + note), std::string::npos)
      << n.node->output();
  // The run's model is given the folders with the request as its goal (the closing reply quotes the
  // person's own words, which stay as they wrote them).
  const std::string request = "how many photos are in the folder I have open";
  size_t goals = 0;
  for (const std::string& t : lane_texts_holding(n.lane, request)) {
    if (!t.starts_with("Goal:\n")) continue;
    ++goals;
    EXPECT_NE(t.find(request + "\n\n[Desktop context] " + note), std::string::npos) << t.substr(0, 1500);
  }
  EXPECT_GE(goals, 1u) << n.node->output();
}

}  // namespace
}  // namespace sivo::e2e
