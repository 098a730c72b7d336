// What a turn learns: the agent an answer promises (made only when the person asked for one), the
// to-do lines of an answer (none from inside code), and the correction memory's text.
#include "chat/turn/post_turn_learning.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/testing/run_awaitable.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

TEST(PostTurnAgents, PromisesNamesRolesAndWhoAskedForThem) {
  struct Case {
    const char* answer;
    std::optional<std::string> name, id, role, icon;
  };
  const std::vector<Case> cases = {
      {"Sure! I'll create a research assistant. It will dig.", "Research Assistant", "research-assistant",
       "researcher", "search"},
      {"Let me spin up a code reviewer, then report.", "Code Reviewer", "code-reviewer", "reviewer", "eye"},
      {"Hiring a data analyst!", "Data Analyst", "data-analyst", "engineer", "code"},
      {"OK, let me hire a", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"Nothing promised here.", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::optional<AgentPromise> p = agent_promise(c.answer);
    ASSERT_EQ(p.has_value(), c.name.has_value());
    if (!p) continue;
    EXPECT_EQ(p->name, *c.name);
    EXPECT_EQ(p->id, *c.id);
    EXPECT_EQ(p->role, *c.role);
    EXPECT_EQ(p->icon, *c.icon);
  }
  EXPECT_TRUE(person_asks_for_agent("Can you create an agent for research?"));
  EXPECT_TRUE(person_asks_for_agent("hire an assistant to review my code"));
  EXPECT_FALSE(person_asks_for_agent("what is an agent?"));
  EXPECT_FALSE(person_asks_for_agent("tell me about owls"));

  const nlohmann::ordered_json record = new_agent_record(*agent_promise("I'll create a data analyst."), 1700);
  EXPECT_EQ(record.size(), 25u);
  EXPECT_EQ(record["timeout_sec"], 600);
  EXPECT_EQ(record["interrupt_grace_sec"], 15);
  EXPECT_EQ(record["parent_id"], "sivo");
  EXPECT_EQ(
      record["instructions"],
      "You are the Data Analyst agent at Sivo. data analyst. Keep work moving. If stuck, escalate to your "
      "parent agent.");
}

TEST(PostTurnTodos, LinesOutsideCodeOfSixTo199BytesAtMostTen) {
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "- [ ] task number " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string answer;
    size_t count;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"markers", "TODO: call the plumber\n* [ ] buy more paint\n- [ ] ab\n", 2, "call the plumber"},
      {"repeat in a row", "- [ ] water plants\n- [ ] water plants\n", 1, "water plants"},
      {"twelve lines", twelve, 10, "task number 0"},
      {"inside code", "```python\n# TODO: refactor this loop\n```\nTODO: ship the fix", 1, "ship the fix"},
      {"too long", "TODO: " + std::string(200, 'x'), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto items = todo_items(c.answer);
    ASSERT_EQ(items.size(), c.count);
    if (!items.empty()) {
      EXPECT_EQ(items.front(), c.first);
    }
  }
}

// The steps with an in-memory settings table.
struct LearningStandIns {
  std::map<std::string, std::string> settings;
  // The to-do list's lock, and whether another thread found it free at each read and write of the
  // list (it must be held across both).
  std::mutex todo_lock;
  std::vector<bool> todo_lock_free_at;
  std::vector<std::string> corrections;
  std::vector<json> events;
  std::string built_in_agents = "[]";
  PostTurnLearningServices services();
  void run(const PostTurnInputs& in) {
    TurnEventSend send = [this](const nlohmann::ordered_json& e) -> asio::awaitable<bool> {
      events.push_back(json::parse(e.dump()));
      co_return true;
    };
    sivo::testing::run_awaitable(learn_after_turn(in, services(), send));
  }
};

// The stand-ins' settings table and corrections list, at a fixed second.
class StandInStore final : public TurnLearningStore {
 public:
  explicit StandInStore(LearningStandIns& in) : in_(in) {}
  size_t store_correction(const std::string& memory, const std::string&) override {
    in_.corrections.push_back(memory);
    return 1;
  }
  std::optional<std::string> read_setting(const std::string& key) override {
    if (key == "agent_todos") note_todo_lock();
    const auto it = in_.settings.find(key);
    if (it == in_.settings.end()) return std::nullopt;
    return it->second;
  }
  bool write_setting(const std::string& key, const std::string& value) override {
    if (key == "agent_todos") note_todo_lock();
    in_.settings[key] = value;
    return true;
  }
  int64_t unix_seconds() override { return 1000; }
  std::unique_lock<std::mutex> hold_todo_list() override { return std::unique_lock(in_.todo_lock); }
  std::string built_in_agents() override { return in_.built_in_agents; }

 private:
  // Asked from another thread: this thread may not try a lock it may hold.
  void note_todo_lock() {
    in_.todo_lock_free_at.push_back(std::async(std::launch::async, [this] {
                                      std::unique_lock<std::mutex> probe(in_.todo_lock, std::try_to_lock);
                                      return probe.owns_lock();
                                    }).get());
  }
  LearningStandIns& in_;
};

PostTurnLearningServices LearningStandIns::services() {
  PostTurnLearningServices s;
  s.store = std::make_shared<StandInStore>(*this);
  return s;
}

TEST(PostTurnLearning, AgentsOnceTodosAppendedAndCorrectionsOnlyWhenRead) {
  LearningStandIns s;
  PostTurnInputs in;
  in.user_text = "please create an agent that does research";
  in.final_answer = "I'll create a research assistant.\nTODO: gather the sources";
  s.run(in);
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0]["type"], "agent_created");
  EXPECT_EQ(s.events[0]["agent"]["id"], "research-assistant");
  EXPECT_EQ(s.events[1]["type"], "todos_created");
  EXPECT_EQ(s.events[1]["todos"][0]["id"], "todo_1000000");
  // The list is read and written back under the lock the to-do routes take.
  EXPECT_EQ(s.todo_lock_free_at, (std::vector<bool>{false, false}));
  EXPECT_TRUE(s.corrections.empty());  // an apology in the answer is no correction by itself

  // The same promise again: the stored agent is sent again, none is added; the to-do ids go on.
  s.events.clear();
  s.run(in);
  EXPECT_EQ(json::parse(s.settings["agents"]).size(), 1u);
  EXPECT_EQ(s.events[0]["type"], "agent_created");
  EXPECT_EQ(s.events[1]["todos"][0]["id"], "todo_1000001");

  // An account that stores no agents list starts from the built-in agents: the new agent joins them.
  LearningStandIns fresh;
  fresh.built_in_agents = R"([{"id":"sivo"},{"id":"operator"}])";
  fresh.run(in);
  const json kept = json::parse(fresh.settings["agents"]);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["id"], "sivo");
  EXPECT_EQ(kept[1]["id"], "operator");
  EXPECT_EQ(kept[2]["id"], "research-assistant");

  // Without the person asking, a promised agent is not made.
  LearningStandIns unasked;
  PostTurnInputs story;
  story.user_text = "tell me a story";
  story.final_answer = "I'll create a dragon tamer, who lived...";
  unasked.run(story);
  EXPECT_TRUE(unasked.events.empty());
  EXPECT_FALSE(unasked.settings.contains("agents"));

  // A correction the read flagged is stored with the person's words.
  LearningStandIns corrected;
  PostTurnInputs fix;
  fix.user_text = "No, my sister is 34, not 43.";
  fix.final_answer = "Sorry, noted.";
  fix.corrects_earlier_statement = true;
  corrected.run(fix);
  ASSERT_EQ(corrected.corrections.size(), 1u);
  EXPECT_EQ(corrected.corrections[0], correction_memory_text(fix.user_text));
  EXPECT_TRUE(corrected.corrections[0].ends_with(": \"No, my sister is 34, not 43.\""));

  // Lines and runs of blanks fold into one line, and a long message is cut where it reaches 200
  // characters.
  EXPECT_TRUE(correction_memory_text("No,\n\n my  sister\tis 34.").ends_with(": \"No, my sister is 34.\""));
  const std::string long_text = "No, it was 2019. " + std::string(300, 'x');
  const std::string stored = correction_memory_text(long_text);
  EXPECT_TRUE(stored.ends_with(": \"" + long_text.substr(0, 200) + "...\"")) << stored;
}

}  // namespace
}  // namespace sivo::chat
