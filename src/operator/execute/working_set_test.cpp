#include "operator/execute/working_set.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace sivo::operator_::execute {
namespace {

using nlohmann::json;

json msg(const std::string& role, const std::string& content) {
  return {{"role", role}, {"content", content}};
}

std::string big_read(const std::string& path, char fill = 'x') {
  return "[read_file] WORKTREE REMAP: " + path + " -> /w/" + path + "\n" + std::string(4100, fill);
}

// The system prompt, the task, then `middle`, then four short messages that are never folded.
json transcript(std::vector<json> middle) {
  json out = json::array({msg("system", "sys"), msg("user", "Task: fix calc.py")});
  for (auto& m : middle) out.push_back(std::move(m));
  for (int i = 0; i < 4; ++i) out.push_back(msg("user", "tail " + std::to_string(i)));
  return out;
}

TEST(WorkingSet, AnOlderReadOfTheSameFileFoldsAndTheNewestStays) {
  json m = transcript({msg("tool", big_read("calc.py")), msg("tool", big_read("other.py")),
                       msg("tool", big_read("calc.py", 'y'))});
  const auto active = fold_superseded_turns(m, {}, "");
  ASSERT_TRUE(active);
  EXPECT_EQ(m[2]["content"],
            "[Context folded: superseded-read] Read `calc.py` earlier; a newer read is still in active "
            "context. Step "
            "evidence retained as done.");
  EXPECT_EQ(m[3]["content"], big_read("other.py")) << "read once: stays";
  EXPECT_EQ(m[4]["content"], big_read("calc.py", 'y')) << "the newest read stays";
  EXPECT_EQ(m[2]["role"], "tool");
  EXPECT_LT(*active, 3 * 4200u);
}

TEST(WorkingSet, WhatIsNeverFolded) {
  struct Case {
    const char* name;
    json messages;
  };
  const Case cases[] = {
      {"a read with a traceback is critical",
       transcript({msg("tool", big_read("calc.py") + "\nTraceback (most recent call last)"),
                   msg("tool", big_read("calc.py", 'y'))})},
      {"a protected read", transcript({msg("tool", big_read("calc.py") + " BEHAVIOR CONTRACT"),
                                       msg("tool", big_read("calc.py", 'y'))})},
      {"a short read",
       transcript({msg("tool", "[read_file] calc.py small"), msg("tool", big_read("calc.py", 'y'))})},
      {"seven messages are too few",
       json::array({msg("system", "s"), msg("user", "t"), msg("tool", big_read("a.py")),
                    msg("tool", big_read("a.py", 'y')), msg("user", "1"), msg("user", "2"),
                    msg("user", "3")})},
  };
  for (const auto& c : cases) {
    json m = c.messages;
    EXPECT_FALSE(fold_superseded_turns(m, {}, "")) << c.name;
    EXPECT_EQ(m, c.messages) << c.name;
  }
  // The newer read may lie among the last four messages; the older one is folded when it lies
  // before them, and never when it is among them.
  json m = json::array({msg("system", "s"), msg("user", "t"), msg("user", "a"), msg("user", "b"),
                        msg("tool", big_read("a.py")), msg("tool", big_read("a.py", 'y')), msg("user", "c"),
                        msg("user", "d"), msg("user", "e")});
  ASSERT_TRUE(fold_superseded_turns(m, {}, ""));
  EXPECT_TRUE(m[4]["content"].get<std::string>().starts_with("[Context folded: superseded-read]"));
  EXPECT_EQ(m[5]["content"], big_read("a.py", 'y'));
  json last =
      json::array({msg("system", "s"), msg("user", "t"), msg("user", "a"), msg("user", "b"), msg("user", "c"),
                   msg("tool", big_read("a.py")), msg("tool", big_read("a.py", 'y')), msg("user", "d")});
  EXPECT_FALSE(fold_superseded_turns(last, {}, ""));
}

TEST(WorkingSet, AnOlderWholeFileFoldsWithItsStepAndTheFilesChanged) {
  const std::string page = "<!DOCTYPE html>\n" + std::string(4100, 'p');
  json m = transcript({msg("assistant", page), msg("assistant", page + "v2")});
  ASSERT_TRUE(fold_superseded_turns(m, {}, "\n  Build the page\nthen test"));
  EXPECT_EQ(
      m[2]["content"],
      "[Context folded: superseded-full-file] Step 1 `Build the page`: done; superseded by a newer complete "
      "file still in active context; files changed: none yet.");
  // The step's own objective line wins over the plan's; the files changed are named.
  json n = transcript({msg("assistant", page + "\nImplement ONLY this step now:\n\n  the header\n"),
                       msg("assistant", page + "v2")});
  ASSERT_TRUE(fold_superseded_turns(n, {"index.html", "app.js"}, "Build the page"));
  EXPECT_EQ(
      n[2]["content"],
      "[Context folded: superseded-full-file] Step 1 `the header`: done; superseded by a newer complete file "
      "still in active context; files changed: index.html, app.js.");
}

// The step objective and the step list are cut by characters, never inside one.
TEST(WorkingSet, LongObjectivesAndStepListsAreCutByCharacters) {
  const std::string page = "<!DOCTYPE html>\n" + std::string(4100, 'p');
  std::string objective;
  for (int i = 0; i < 100; ++i) objective += "é";
  json m = transcript({msg("assistant", page), msg("assistant", page + "v2")});
  ASSERT_TRUE(fold_superseded_turns(m, {}, objective));
  EXPECT_EQ(m[2]["content"], "[Context folded: superseded-full-file] Step 1 `" + objective +
                                 "`: done; superseded by a newer complete file still in active context; "
                                 "files changed: none yet.")
      << "100 characters fit the 160 allowed";

  json w = json::array({msg("system", "s"), msg("user", "Task: t")});
  for (int i = 0; i < 40; ++i)
    w.push_back(msg("assistant", R"({"name": "write_file", "args": {"path": "notes/ébauche-)" +
                                     std::to_string(10 + i) + R"(.md"}})"));
  ASSERT_TRUE(trim_working_set(w, {.messages = 8, .chars = 60000}));
  const std::string note = w[2]["content"];
  const size_t open = note.find("approach): ") + std::string_view("approach): ").size();
  const size_t close = note.rfind(". The files on disk");
  const std::string steps = note.substr(open, close - open);
  ASSERT_TRUE(steps.starts_with("…")) << steps;
  EXPECT_EQ(text::char_count(steps), 801u) << steps;
  EXPECT_TRUE(steps.ends_with("write_file(notes/ébauche-39.md)")) << steps;
  EXPECT_NO_THROW((void)w.dump());
}

TEST(WorkingSet, TheModelsOwnSnipKeepsTheFirstMessageAndTheNewest) {
  EXPECT_EQ(snip_history_request({R"({"action":"snip_history","keep_last":4})"}), 4u);
  EXPECT_EQ(snip_history_request({R"({"action":"snip_history","keep_last":1})"}), 2u);
  EXPECT_EQ(snip_history_request({R"({"action":"snip_history","keep_last":5})",
                                  R"({"action":"snip_history","keep_last":9})"}),
            5u)
      << "a later, larger request cannot give back what an earlier one cut";
  EXPECT_FALSE(snip_history_request({R"({"action":"snip_history"})", R"({"keep_last":3})"}));
  EXPECT_FALSE(snip_history_request({R"({"action":"snip_history","keep_last":"x"})"}));
  json m = json::array({msg("system", "s"), msg("user", "t"), msg("assistant", "a"), msg("user", "u")});
  ASSERT_TRUE(snip_history(m, 2));
  EXPECT_EQ(m, json::array({msg("system", "s"), msg("user", "u")}));
  EXPECT_FALSE(snip_history(m, 5)) << "nothing to cut";
  // A kept tail never opens on a tool result whose call was cut away.
  json wire = json::array({msg("system", "s"), msg("user", "t"),
                           json{{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array()}},
                           msg("tool", "r1"), msg("user", "next")});
  ASSERT_TRUE(snip_history(wire, 3));
  EXPECT_EQ(wire, json::array({msg("system", "s"), msg("user", "next")}));
}

TEST(WorkingSet, TheCapsReplaceOlderStepsWithWhatHappened) {
  EXPECT_EQ(read_working_caps(MapEnv({})).messages, 18u);
  EXPECT_EQ(read_working_caps(MapEnv({{"SIVO_OPERATOR_WORKING_MSGS", "5"}})).messages, 18u);
  EXPECT_EQ(read_working_caps(MapEnv({{"SIVO_OPERATOR_WORKING_MSGS", "30"}})).messages, 30u);
  EXPECT_EQ(read_working_caps(MapEnv({{"SIVO_OPERATOR_WORKING_CHARS", "1000"}})).chars, 60000u);

  auto native_call = [](const std::string& id, const std::string& name, const std::string& path) {
    return json{
        {"role", "assistant"},
        {"content", ""},
        {"tool_calls",
         json::array({{{"id", id},
                       {"type", "function"},
                       {"function", {{"name", name}, {"arguments", json{{"path", path}}.dump()}}}}})}};
  };
  json m = json::array({msg("system", "s"), msg("user", "Task: t")});
  m.push_back(native_call("c1", "read_file", "calc.py"));
  m.push_back(json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "[read_file] ok"}});
  m.push_back(
      msg("assistant", R"(<tool_call>{"name": "edit_file", "args": {"path": "calc.py"}}</tool_call>)"));
  m.push_back(msg("user", "Tool results:\n[edit_file] ERROR: old_string not found"));
  for (int i = 0; i < 5; ++i) {
    m.push_back(native_call("d" + std::to_string(i), "bash", ""));
    m.push_back(json{{"role", "tool"}, {"tool_call_id", "d" + std::to_string(i)}, {"content", "ok"}});
  }
  json small = m;
  EXPECT_FALSE(trim_working_set(small, {.messages = 18, .chars = 60000})) << "16 messages fit";
  ASSERT_TRUE(trim_working_set(m, {.messages = 8, .chars = 60000}));
  ASSERT_EQ(m.size(), 13u);
  EXPECT_EQ(m[1]["content"], "Task: t");
  EXPECT_EQ(m[2]["content"],
            "[Older steps were trimmed to keep context focused. WHAT ALREADY HAPPENED (do not redo; anything "
            "marked "
            "FAILED needs a DIFFERENT approach): read_file(calc.py), edit_file(calc.py) => FAILED. The files "
            "on disk "
            "are the source of truth — re-read a file with read_file if unsure.]");
  EXPECT_EQ(m[3]["role"], "assistant") << "the tail opens on a call, never on its result";
  // A second trim keeps the first one's steps in front of its own.
  for (int i = 0; i < 5; ++i) {
    m.push_back(native_call("e" + std::to_string(i), "write_file", "notes.md"));
    m.push_back(json{{"role", "tool"}, {"tool_call_id", "e" + std::to_string(i)}, {"content", "ok"}});
  }
  ASSERT_TRUE(trim_working_set(m, {.messages = 8, .chars = 60000}));
  const std::string again = m[2]["content"];
  EXPECT_NE(again.find("approach): read_file(calc.py), edit_file(calc.py) => FAILED, bash, bash"),
            std::string::npos)
      << again;
  EXPECT_EQ(again.find("Older steps were trimmed", 10), std::string::npos)
      << "one note, not nested: " << again;
  // Without any step in the trimmed part, the step-less note.
  json plain = json::array({msg("system", "s"), msg("user", "t")});
  for (int i = 0; i < 20; ++i) plain.push_back(msg("user", "note " + std::to_string(i)));
  ASSERT_TRUE(trim_working_set(plain, {}));
  EXPECT_TRUE(plain[2]["content"].get<std::string>().starts_with(
      "[Older steps were trimmed to keep context focused. Continue from the recent state above."));
  EXPECT_EQ(plain.size(), 13u);
}

TEST(WorkingSet, ReadPathsAndWholeFiles) {
  EXPECT_EQ(read_path_of("[read_file] `src/calc.py`: 1: x"), "src/calc.py");
  EXPECT_EQ(read_path_of("ran read_file(\"a/b.rs\")"), "a/b.rs");
  EXPECT_FALSE(read_path_of("[read_file] https://h.example/x.html and nothing else"));
  EXPECT_FALSE(read_path_of("[bash] cat calc.py"));
  EXPECT_TRUE(is_full_file_content("  <html><body>"));
  EXPECT_TRUE(is_full_file_content("x Return the COMPLETE updated file y"));
  EXPECT_FALSE(is_full_file_content("the file has <html>"));
}

}  // namespace
}  // namespace sivo::operator_::execute
