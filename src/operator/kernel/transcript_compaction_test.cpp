#include "operator/kernel/transcript_compaction.h"

#include <gtest/gtest.h>

#include <string>

#include "operator/kernel/chat_context_mode.h"
#include "operator/kernel/transcript.h"

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;

json text_message(const std::string& role, const std::string& text) {
  return {{"role", role}, {"content", text}};
}

json call_message(const std::string& id, const std::string& tool, const std::string& path) {
  return {{"role", "assistant"},
          {"content",
           json::array({{{"type", "text"}, {"text", "I will use " + tool}},
                        {{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", {{"path", path}}}}})}};
}

json result_message(const std::string& id, const std::string& text) {
  return {{"role", "user"},
          {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}}})}};
}

// A system prompt, the request, then `pairs` call/result pairs whose results carry `filler` bytes.
json tool_transcript(size_t pairs, size_t filler) {
  json t =
      json::array({text_message("system", "You build pages."), text_message("user", "Build index.html")});
  for (size_t i = 0; i < pairs; ++i) {
    const std::string id = "call_" + std::to_string(i);
    t.push_back(call_message(id, i % 2 ? "read_file" : "write_file", "src/page" + std::to_string(i) + ".js"));
    t.push_back(result_message(id, "[write_file] wrote it " + std::string(filler, 'x')));
  }
  return t;
}

json plain_transcript(size_t count, size_t filler) {
  json t = json::array({text_message("system", "You build pages.")});
  for (size_t i = 1; i < count; ++i)
    t.push_back(
        text_message(i % 2 ? "user" : "assistant", "turn " + std::to_string(i) + std::string(filler, 'y')));
  return t;
}

std::string note_of(const json& t) {
  for (const auto& m : t) {
    const std::string text = message_text(m);
    if (text.starts_with("[Context compacted:")) return text;
  }
  return {};
}

TEST(CompactionBudget, SettingsThenLaneWindowThenMode) {
  struct Case {
    const char* name;
    MapEnv env;
    CompactionBudgetSource source;
    uint64_t budget;
  };
  const Case cases[] = {
      {"fixed below the floor", {{"SIVO_OPERATOR_COMPACTION_MAX_CHARS", "1000"}}, {}, 24000},
      {"fixed above the ceiling", {{"SIVO_OPERATOR_COMPACTION_MAX_CHARS", " 500000 "}}, {}, 160000},
      {"unparsable fixed skipped",
       {{"SIVO_OPERATOR_COMPACTION_MAX_CHARS", "lots"}, {"SIVO_NUM_CTX", "8192"}},
       {},
       28672},
      {"small window", {{"SIVO_OPERATOR_NUM_CTX", "8192"}}, {}, 28672},
      {"large window", {{"SIVO_OPERATOR_NUM_CTX", "65536"}}, {}, 160000},
      {"window zero", {{"SIVO_OPERATOR_CONTEXT_WINDOW", "0"}}, {}, 32000},
      {"automatic lane", {}, {.lane_context_length = 32768}, 98304},
      {"automatic no lane", {}, {}, 30000},
      {"maximum no lane", {}, {.mode = CompactionContextMode::maximum}, 160000},
      {"maximum lane", {}, {.lane_context_length = 8192, .mode = CompactionContextMode::maximum}, 28672},
      {"manual small", {}, {.mode = CompactionContextMode::manual, .manual_chars = 100}, 24000},
      {"manual count", {}, {.mode = CompactionContextMode::manual, .manual_chars = 50000}, 50000},
      {"manual without count",
       {},
       {.lane_context_length = 32768, .mode = CompactionContextMode::manual},
       98304},
  };
  for (const auto& c : cases) EXPECT_EQ(compaction_char_budget(c.env, c.source), c.budget) << c.name;
}

// The chat's dispatch publishes its context mode; a run's budget without a window setting follows
// it, and a mode published later replaces it.
TEST(TranscriptCompaction, TheBudgetFollowsTheModeTheChatPublished) {
  const MapEnv env;
  DispatchedContextMode kept;
  publish_chat_context_mode(kept, CompactionContextMode::manual, 50000);
  EXPECT_EQ(compaction_char_budget(env, chat_context_mode_value(kept)), 50000u);
  const DispatchedContextMode other_node;
  EXPECT_EQ(chat_context_mode_value(other_node).mode, CompactionContextMode::automatic)
      << "another node follows its own chat";
  publish_chat_context_mode(kept, CompactionContextMode::maximum, 50000);
  EXPECT_EQ(chat_context_mode_value(kept).manual_chars, 0u) << "only a manual mode carries a count";
  EXPECT_EQ(compaction_char_budget(env, chat_context_mode_value(kept)), 160000u);
  publish_chat_context_mode(kept, CompactionContextMode::automatic, 0);
  EXPECT_EQ(compaction_char_budget(env, chat_context_mode_value(kept)), 30000u);
}

TEST(TranscriptCompaction, HeadAndTailKeepEveryCallWithItsResult) {
  MapEnv env{{"SIVO_OPERATOR_COMPACTION_MAX_CHARS", "24000"}};
  {
    // Eight messages of any size stay.
    json t = plain_transcript(8, 10000);
    CompactionMemory memory{0};
    EXPECT_FALSE(compact_transcript(t, "goal", {}, std::nullopt, env, {}, memory).compacted);
    EXPECT_EQ(t.size(), 8u);
  }
  {
    // Nine messages over the budget: the system and the request, the note, the tail from index 4.
    json t = plain_transcript(9, 5000);
    const json before = t;
    CompactionMemory memory{0};
    const CompactionResult r = compact_transcript(t, "", {}, std::nullopt, env, {}, memory);
    ASSERT_TRUE(r.compacted);
    EXPECT_EQ(r.messages_condensed, 2u);
    ASSERT_EQ(t.size(), 8u);
    EXPECT_EQ(t[1], before[1]);
    EXPECT_TRUE(message_text(t[2]).starts_with("[Context compacted: reason=threshold; 2 older message(s)"));
    EXPECT_EQ(t[3], before[4]);
    EXPECT_EQ(memory.load(), r.chars_after);
    EXPECT_LT(r.chars_after, r.chars_before);
  }
  {
    // A long run of calls: the tail never opens on a result, every call keeps its result.
    json t = tool_transcript(40, 2000);
    ASSERT_TRUE(transcript_is_paired(t));
    CompactionMemory memory{0};
    const CompactionResult r =
        compact_transcript(t, "Build index.html", {"index.html"}, std::nullopt, env, {}, memory);
    ASSERT_TRUE(r.compacted);
    EXPECT_TRUE(transcript_is_paired(t)) << t.dump();
    EXPECT_EQ(t[1]["content"], "Build index.html");
    EXPECT_TRUE(is_tool_use_message(t[3])) << "the tail starts at the call, not its result";
    EXPECT_TRUE(message_text(t.back()).starts_with("[Goal pin] The task remains: Build index.html"));
  }
  {
    // The message at index 1 is a call: only the system prompt stays before the note.
    json t = json::array({text_message("system", "sys")});
    for (int i = 0; i < 6; ++i) {
      t.push_back(call_message("c" + std::to_string(i), "read_file", "a/b" + std::to_string(i) + ".txt"));
      t.push_back(result_message("c" + std::to_string(i), std::string(6000, 'z')));
    }
    CompactionMemory memory{0};
    ASSERT_TRUE(compact_transcript(t, "", {}, std::nullopt, env, {}, memory).compacted);
    EXPECT_TRUE(message_text(t[1]).starts_with("[Context compacted:"));
    EXPECT_TRUE(transcript_is_paired(t));
  }
  {
    // Results up to the end: the tail walks back to their call rather than open on a result.
    json t = plain_transcript(9, 13000);
    t[3] = call_message("r8", "read_file", "a/b.txt");
    for (size_t i = 4; i < 8; ++i) t[i] = result_message("s" + std::to_string(i), "x");
    t[8] = result_message("r8", "x");
    CompactionMemory memory{0};
    ASSERT_TRUE(compact_transcript(t, "", {}, std::nullopt, env, {}, memory).compacted);
    EXPECT_EQ(t[3]["content"][1]["id"], "r8");
    EXPECT_EQ(t.back()["content"][0]["tool_use_id"], "r8");
  }
  {
    // A compaction that could only keep a result without its call is undone.
    json t = plain_transcript(9, 5000);
    t[2] = call_message("lost", "read_file", "a/b.txt");
    t[3] = text_message("assistant", "between");
    for (size_t i = 4; i < 9; ++i) t[i] = result_message(i == 8 ? "lost" : "s" + std::to_string(i), "x");
    t[2]["content"][0]["text"] = std::string(20000, 'w');
    const json before = t;
    CompactionMemory memory{0};
    EXPECT_FALSE(compact_transcript(t, "", {}, std::nullopt, env, {}, memory).compacted);
    EXPECT_EQ(t, before);
  }
}

TEST(TranscriptCompaction, OpenAiWireCallsStayWithTheirToolMessages) {
  MapEnv env{{"SIVO_OPERATOR_COMPACTION_MAX_CHARS", "24000"}};
  json t = json::array({text_message("system", "sys"), text_message("user", "fix the parser")});
  for (int i = 0; i < 20; ++i) {
    const std::string id = "w" + std::to_string(i);
    const json args = {{"path", "pkg/mod" + std::to_string(i) + ".py"}};
    // Two calls per turn, answered by two tool messages.
    t.push_back(
        {{"role", "assistant"},
         {"content", ""},
         {"tool_calls", json::array({{{"id", id + "a"},
                                      {"type", "function"},
                                      {"function", {{"name", "read_file"}, {"arguments", args.dump()}}}},
                                     {{"id", id + "b"},
                                      {"type", "function"},
                                      {"function", {{"name", "bash"}, {"arguments", "{}"}}}}})}});
    t.push_back({{"role", "tool"}, {"tool_call_id", id + "a"}, {"content", std::string(1500, 'f')}});
    t.push_back({{"role", "tool"},
                 {"tool_call_id", id + "b"},
                 {"content", "FAILED test_parse " + std::to_string(i)}});
  }
  CompactionMemory memory{0};
  ASSERT_TRUE(compact_transcript(t, "fix the parser", {}, std::nullopt, env, {}, memory).compacted);
  // The tail begins at an assistant message, every tool message follows its call.
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].value("role", "") != "tool") continue;
    size_t back = i;
    while (back > 0 && t[back].value("role", "") == "tool") --back;
    ASSERT_TRUE(t[back].contains("tool_calls")) << i;
    bool named = false;
    for (const auto& call : t[back]["tool_calls"]) named = named || call["id"] == t[i]["tool_call_id"];
    EXPECT_TRUE(named) << i;
  }
  const std::string note = note_of(t);
  EXPECT_NE(note.find("pkg/mod"), std::string::npos);
  EXPECT_NE(note.find("- FAILED test_parse"), std::string::npos);
  EXPECT_NE(note.find("tools: bash, read_file"), std::string::npos) << note;
}

TEST(TranscriptCompaction, NoPinAfterAPendingCallAndOnePinOtherwise) {
  MapEnv env{{"SIVO_OPERATOR_COMPACTION_MAX_CHARS", "24000"}};
  json t = tool_transcript(20, 2000);
  t.push_back(call_message("pending", "write_file", "a/c.html"));
  CompactionMemory memory{0};
  ASSERT_TRUE(compact_transcript(t, "the goal", {}, std::nullopt, env, {}, memory).compacted);
  EXPECT_TRUE(is_tool_use_message(t.back()));
  for (const auto& m : t) EXPECT_FALSE(message_text(m).starts_with("[Goal pin]"));

  json u = tool_transcript(20, 2000);
  u.insert(u.begin() + 5, text_message("user", "[Goal pin] old pin"));
  CompactionMemory fresh{0};
  ASSERT_TRUE(compact_transcript(u, "the goal", {}, std::nullopt, env, {}, fresh).compacted);
  size_t pins = 0;
  for (const auto& m : u) pins += message_text(m).starts_with("[Goal pin]") ? 1 : 0;
  EXPECT_EQ(pins, 1u);
}

TEST(TranscriptCompaction, HysteresisWaitsForTwelvePercentGrowth) {
  MapEnv env{{"SIVO_OPERATOR_COMPACTION_MAX_CHARS", "24000"}};
  auto sized = [](uint64_t target) {
    json t = plain_transcript(12, 0);
    const uint64_t have = transcript_json_chars(t);
    t[6]["content"] = message_text(t[6]) + std::string(target - have, 'p');
    return t;
  };
  json a = sized(55000);
  ASSERT_EQ(transcript_json_chars(a), 55000u);
  CompactionMemory memory{50000};
  EXPECT_FALSE(compact_transcript(a, "", {}, std::nullopt, env, {}, memory).compacted);
  EXPECT_EQ(memory.load(), 50000u);
  json b = sized(56000);
  EXPECT_TRUE(compact_transcript(b, "", {}, std::nullopt, env, {}, memory).compacted);
  // A transcript under half of the last size (a new conversation) clears the memory and goes on.
  CompactionMemory big{200000};
  json c = sized(56000);
  EXPECT_TRUE(compact_transcript(c, "", {}, std::nullopt, env, {}, big).compacted);
}

TEST(TranscriptCompaction, PressureTriggersBelowTheBudget) {
  MapEnv env;
  json t = plain_transcript(12, 500);
  CompactionMemory memory{0};
  EXPECT_FALSE(maybe_compact_transcript(t, "", {}, 81, 100, env, {}, memory).compacted);
  const CompactionResult r = maybe_compact_transcript(t, "", {}, 82, 100, env, {}, memory);
  EXPECT_TRUE(r.compacted);
  EXPECT_EQ(r.estimated_tokens_before, 82u);
}

TEST(TranscriptCompaction, NoteCarriesDirectivesFilesContractsErrorsAndReads) {
  MapEnv env{{"SIVO_OPERATOR_COMPACTION_MAX_CHARS", "24000"}};
  json t = tool_transcript(12, 3000);
  t[3] = text_message("user", "[User directive]   keep   the header blue");
  t[5] = result_message("call_1", "TypeError: x is undefined\nline two");
  t[7] = result_message("call_2", "window.__sivoState = {}\nmore");
  t[9] = text_message("user", "USER UPDATE while you work: add a footer");
  CompactionMemory memory{0};
  ASSERT_TRUE(
      compact_transcript(t, "the plan", {"index.html", "app.js"}, std::nullopt, env, {}, memory).compacted);
  const std::string note = note_of(t);
  EXPECT_NE(note.find("## Plan\nthe plan\n"), std::string::npos);
  EXPECT_NE(note.find("- [User directive] keep the header blue\n- [User directive] USER UPDATE while you "
                      "work: add a footer"),
            std::string::npos)
      << note;
  EXPECT_NE(note.find("## Mutation Ledger / Files Changed\n- index.html\n- app.js\n"), std::string::npos);
  EXPECT_NE(note.find("window.__sivoState = {}"), std::string::npos);
  EXPECT_NE(note.find("- TypeError: x is undefined"), std::string::npos);
  EXPECT_NE(note.find("src/page11.js"), std::string::npos);
  EXPECT_NE(note.find("tools: read_file"), std::string::npos);
  EXPECT_TRUE(note.ends_with("fix the latest concrete failure first."));
}

TEST(TranscriptCompaction, LongNoteIsCutHeadAndTailToItsRoom) {
  MapEnv env{{"SIVO_OPERATOR_COMPACTION_MAX_CHARS", "24000"}};
  json t = tool_transcript(60, 1000);
  for (size_t i = 3; i < t.size(); i += 2)
    t[i] = text_message("user",
                        "Error number " + std::to_string(i) + " BEHAVIOR CONTRACT " + std::string(480, 'e'));
  CompactionMemory memory{0};
  ASSERT_TRUE(compact_transcript(t, "goal", {}, std::nullopt, env, {}, memory).compacted);
  const std::string note = note_of(t);
  const size_t second = note.find("## Behavior Contract");
  ASSERT_NE(second, std::string::npos);
  const uint64_t room = 6000 - second;  // 24000 / 4 less the first part
  const std::string marker = "\n\n[... compaction note truncated deterministically to fit budget ...]\n\n";
  const size_t cut = note.find(marker);
  ASSERT_NE(cut, std::string::npos);
  EXPECT_LE(cut - second, room * 3 / 5);
  EXPECT_GE(cut - second, room * 3 / 5 - 3);
  EXPECT_EQ(note.size() - (cut + marker.size()), room - room * 3 / 5 - 80);
}

TEST(TranscriptDigests, ErrorsActionsArgumentsAndPaths) {
  json t = json::array();
  for (int i = 0; i < 10; ++i) t.push_back(text_message("user", "npm ERR! build failed"));
  t.push_back(text_message("user", "  ✗ check one  "));
  EXPECT_EQ(recent_error_lines(t), (std::vector<std::string>{"npm ERR! build failed", "✗ check one"}));

  json a =
      json::array({text_message("assistant", "{\"tool\":\"write_file\"} then [read_file]\nI wrote the page"),
                   text_message("user", "nothing here")});
  EXPECT_EQ(recent_action_lines(a, 0, 2),
            (std::vector<std::string>{"assistant: tools: read_file, write_file; I wrote the page"}));

  EXPECT_EQ(compact_json_args_text("write_file", json{{"path", "a.html"}, {"content", "<p>hi</p>"}}, ""),
            "write_file({\"content\":\"<p>hi</p>\",\"path\":\"a.html\"}) -> ok");
  EXPECT_EQ(compact_json_args_text("bash", "ls\n-la", "  one\n two  "), "bash(ls -la) -> one two");
  EXPECT_EQ(compact_json_args_text("x", json(), std::string(100, 'r')), "x() -> " + std::string(80, 'r'));

  EXPECT_EQ(clip_with_ellipsis("abcdef", 6), "abcdef");
  EXPECT_EQ(clip_with_ellipsis("abcdef", 4), "abc…");
  EXPECT_EQ(clip_with_ellipsis("aé", 2), "a…");  // never inside a character

  EXPECT_EQ(last_distinct_lines({"a", " ", "b", "a", "c"}, 2), (std::vector<std::string>{"a", "c"}));

  struct PathCase {
    const char* token;
    bool path;
  };
  for (auto [token, path] : std::initializer_list<PathCase>{{"src/a.js", true},
                                                            {"/etc/x.conf", true},
                                                            {"./a.b", true},
                                                            {"a.js", false},
                                                            {"src/dir", false},
                                                            {"https://x.org/a.js", false},
                                                            {"a/", false}})
    EXPECT_EQ(looks_like_file_path(token), path) << token;
}

}  // namespace
}  // namespace sivo::operator_::kernel
