// Lines of a streamed local answer turned into events: prompt progress in 5-point steps, reasoning
// and think blocks as thinking events, visible tokens, the finish reason and the end of both
// protocols, and the thinking lines of an Ollama stream that never show.
#include "chat/turn/local_stream_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sivo::chat {
namespace {

using nlohmann::json;

std::string data_line(const json& chunk) { return "data: " + chunk.dump(); }
std::string progress(uint64_t processed, uint64_t total) {
  return data_line(json{{"prompt_progress", {{"processed", processed}, {"total", total}}}});
}
std::string content(const std::string& text) {
  return data_line(json{{"choices", {{{"delta", {{"content", text}}}}}}});
}
std::string ollama(const std::string& text, bool done = false) {
  return json{{"message", {{"role", "assistant"}, {"content", text}}}, {"done", done}}.dump();
}

// "type" or "type:content" per event.
std::vector<std::string> summary(const std::vector<nlohmann::ordered_json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string s = e["type"].get<std::string>();
    if (e.contains("content")) s += ":" + e["content"].get<std::string>();
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> read_lines(LocalLaneCall& call, const std::vector<std::string>& lines,
                                    const std::vector<json>* request = nullptr) {
  LocalStreamReader reader(call, request);
  std::vector<nlohmann::ordered_json> all;
  for (const std::string& line : lines) {
    auto events = reader.on_line(line);
    all.insert(all.end(), events.begin(), events.end());
  }
  auto tail = reader.on_end();
  all.insert(all.end(), tail.begin(), tail.end());
  return summary(all);
}

TEST(LocalStreamReader, PromptProgressGoesOutInStepsOfFive) {
  LocalLaneCall call;
  EXPECT_EQ(read_lines(call, {progress(3, 100), progress(5, 100), progress(9, 100), progress(97, 100),
                              progress(100, 100)}),
            (std::vector<std::string>{"response_status:Reading the conversation… 5% of 100 tokens",
                                      "response_status:Reading the conversation… 97% of 100 tokens",
                                      "response_status:Reading the conversation… 100% of 100 tokens"}));
}

TEST(LocalStreamReader, LaneStreamGivesTokensReasoningAndTheFinish) {
  LocalLaneCall call;
  const std::vector<std::string> lines = {
      data_line(json{{"choices", {{{"delta", {{"reasoning_content", "hmm"}}}}}}}),
      content("Hel"),
      content("lo"),
      data_line(json{{"choices", {{{"delta", json::object()}, {"finish_reason", "length"}}}},
                     {"timings", {{"prompt_n", 42}}}}),
      "data: [DONE]",
      content("after the end"),
  };
  EXPECT_EQ(read_lines(call, lines),
            (std::vector<std::string>{"thinking_delta:hmm", "token:Hel", "token:lo"}));
  EXPECT_EQ(call.answer, "Hello");
  EXPECT_EQ(call.reasoning, "hmm");
  EXPECT_EQ(call.prompt_tokens, 42u);
  EXPECT_TRUE(call.finished);
  EXPECT_TRUE(call.finish_was_length);
}

TEST(LocalStreamReader, TokensStopAtTheNodesNoteTag) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"the tag split over pieces",
       {"Paris.", "\n\n<system-rem", "inder>\nPrivate background recall"},
       {"token:Paris.", "token:\n\n"}},
      {"a \"<\" that never becomes the tag", {"x <", " y"}, {"token:x ", "token:< y"}},
      {"a tag's beginning at the very end", {"x <sys"}, {"token:x ", "token:<sys"}},
      {"the tag first", {"<system-reminder>", " Relevant memory:"}, {}},
  };
  for (const Case& c : cases) {
    LocalLaneCall call;
    std::vector<std::string> lines;
    for (const std::string& piece : c.pieces) lines.push_back(content(piece));
    EXPECT_EQ(read_lines(call, lines), c.shown) << c.name;
    std::string whole;
    for (const std::string& piece : c.pieces) whole += piece;
    EXPECT_EQ(call.answer, whole) << c.name;  // the finish sees all of it
  }
}

// Given the request, what the answer says after a repeated note of the node's goes out sentence by
// sentence as each is found clean, not at the answer's end; nothing of the note, nor a recalled line
// copied after it, is shown.
TEST(LocalStreamReader, SentencesAfterARepeatedNoteGoOutOnceFoundClean) {
  const std::string recall =
      "<system-reminder>\nPrivate background recall (rules as pinned above). This list is the whole of what "
      "you have been told about this person.\nRelevant memory:\n- [facts] My sister Ana lives in Lisbon "
      "(learned 2027-01-03)\n</system-reminder>";
  const std::vector<json> request = {{{"role", "system"}, {"content", "You are Sivo."}},
                                     {{"role", "user"}, {"content", "Where does my sister live?\n\n" + recall}}};
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"the note copied whole, then the answer",
       {"<system-reminder>\nPrivate background recall (rules as pinned above).", " This list is the whole",
        " of what you have been told about this person.\nRelevant memory:\n- [facts] My sister Ana lives",
        " in Lisbon (learned 2027-01-03)\n</system-reminder>", "\n\nShe lives in Lisbon.", " It is a sunny",
        " city by the sea."},
       {"token:She lives in Lisbon.", "token: It is a sunny city by the sea."}},
      {"a recalled line copied after the note",
       {recall, "\n- [facts] My sister Ana lives in Lisbon (learned 2027-01-03)\n", "Lisbon, then."},
       {"token:My sister Ana lives in Lisbon", "token:\nLisbon, then."}},
      {"words before the note keep their space", {"Sure.", recall, "She is in Lisbon."},
       {"token:Sure.", "token: She is in Lisbon."}},
      {"the note copied and nothing else", {recall}, {}},
  };
  for (const Case& c : cases) {
    LocalLaneCall call;
    std::vector<std::string> lines;
    for (const std::string& piece : c.pieces) lines.push_back(content(piece));
    EXPECT_EQ(read_lines(call, lines, &request), c.shown) << c.name;
  }
}

TEST(LocalStreamReader, ThinkBlockInTheContentIsShownAsThinking) {
  LocalLaneCall call;
  EXPECT_EQ(
      read_lines(call, {content("<think>"), content("pondering"), content("</think>"), content("Yes.")}),
      (std::vector<std::string>{"thinking_start", "thinking_delta:pondering", "thinking_end", "token:Yes."}));
  EXPECT_EQ(call.answer, "Yes.");
  EXPECT_FALSE(call.thinking_open);
}

TEST(LocalStreamReader, UnparsableLinesAreSkipped) {
  LocalLaneCall call;
  EXPECT_EQ(read_lines(call, {"data: {not json", ": comment", "", content("ok")}),
            (std::vector<std::string>{"token:ok"}));
}

TEST(LocalStreamReader, OllamaDoneEndsTheStreamEvenWithContent) {
  LocalLaneCall call;
  call.is_ollama = true;
  call.thinking_allowed = false;
  EXPECT_EQ(read_lines(call, {ollama("Hi"), ollama(" there", true), ollama("late")}),
            (std::vector<std::string>{"token:Hi"}));
  EXPECT_EQ(call.answer, "Hi");
}

TEST(LocalStreamReader, OllamaThinkingLinesAndBlocksSendNothingWhenThinkingIsAllowed) {
  LocalLaneCall call;
  call.is_ollama = true;
  call.thinking_allowed = true;
  const std::vector<std::string> lines = {
      json{{"message", {{"content", ""}, {"thinking", "reasoning"}}}, {"done", false}}.dump(),
      ollama("<think>start"),
      ollama("middle"),
      ollama("end</think>tail"),
      ollama("Answer"),
  };
  EXPECT_EQ(read_lines(call, lines), (std::vector<std::string>{"token:Answer"}));
  EXPECT_EQ(call.answer, "Answer");
}

TEST(LocalStreamReader, OllamaVisibleTextPassesTheSpecialTagStep) {
  LocalLaneCall call;
  call.is_ollama = true;
  call.thinking_allowed = false;
  EXPECT_EQ(read_lines(call, {ollama("a <|tool_call_start|>x"), ollama("<|tool_call_end|>b")}),
            (std::vector<std::string>{"token:a ", "token:b"}));
}

}  // namespace
}  // namespace sivo::chat
