#include "chat/turn/run_state_reply.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

using nlohmann::json;

TEST(RunStateReply, EventsGiveTheTurnTheFilesAndTheLastStep) {
  EXPECT_FALSE(run_state_of_events(json::array()));
  EXPECT_FALSE(run_state_of_events(json::object()));
  const json events = {
      {{"payload", {{"type", "op_thinking"}, {"iteration", 4}}}},
      {{"payload", {{"type", "op_thinking"}, {"iteration", 2}}}},  // the largest turn stands
      {{"payload", {{"type", "op_files"}, {"files_changed", {"a.txt", "b.txt"}}}}},
      {{"payload", {{"type", "tool_result"}, {"tool", "create_file"}, {"args", {{"path", "b.txt"}}}}}},
      {{"payload", {{"type", "tool_result"}, {"tool", "read_file"}, {"args", {{"path", "r.txt"}}}}}},
      {{"payload", {{"type", "tool_result"}, {"tool", "str_replace"}, {"args", {{"path", "c.txt"}}}}}},
      {{"payload", {{"type", "tool_call"}, {"tool", "bash"}, {"args", {{"command", "ls"}}}}}},
      // An event stored without its payload object is read as it stands.
      {{"type", "tool_result"}, {"tool", "append_file"}, {"args", {{"path", "d.txt"}}}},
  };
  const auto state = run_state_of_events(events);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->turn, 4u);
  EXPECT_EQ(state->files, (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt"}));
  EXPECT_EQ(state->last_tool, "bash");
  EXPECT_EQ(state->last_target, "");
  EXPECT_EQ(run_state_summary(*state), "turn 4 files 4 last bash");
  EXPECT_EQ(run_state_summary(RunStateSoFar{}), "turn none files 0 last none");
}

TEST(RunStateReply, MessagesNameUpToFourFilesAndTheLastStep) {
  struct Case {
    const char* name;
    RunStateSoFar state;
    std::string message;
  };
  const Case cases[] = {
      {"five files",
       {3, {"a", "b", "c", "d", "e"}, "write_file", "e"},
       "The model gave me nothing usable on turn 3. So far 5 files are written: a, b, c, d and 1 more; the last "
       "step that ran was writing e. Say 'keep going' and I will carry on from there."},
      {"one file, no turn, no step",
       {std::nullopt, {"a"}, "", ""},
       "The model gave me nothing usable. So far 1 file is written: a. Say 'keep going' and I will carry on from "
       "there."},
      {"nothing written, a step without a path",
       {1, {}, "bash", ""},
       "The model gave me nothing usable on turn 1, before anything was written; the last step that ran was "
       "running a command. Say 'keep going' and I will start the task again from the top."},
      {"nothing written, nothing known",
       {},
       "The model gave me nothing usable, before anything was written. Say 'keep going' and I will start the "
       "task again from the top."},
  };
  for (const auto& c : cases) EXPECT_EQ(nothing_usable_run_message(c.state), c.message) << c.name;
}

}  // namespace
}  // namespace sivo::chat
