// The loop guard's count of identical calls in a row and what it answers them with.
#include "operator/kernel/call_repeats.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;

TEST(CallRepeats, OnlyTheSameToolAndArgumentsInARowCount) {
  CallRepeats r;
  const json page = {{"path", "index.html"}, {"content", "# Counter"}};
  EXPECT_EQ(note_call(r, "write_file", page), 1u);
  note_answer(r, "Error: refusing to write Markdown/prose into an .html file.", true);
  EXPECT_EQ(note_call(r, "write_file", page), 2u);
  // How long a call may take is not part of it; a shell call is its command alone.
  EXPECT_EQ(note_call(r, "write_file", json{{"path", "index.html"}, {"content", "# Counter"}, {"timeout", 9}}),
            3u);
  EXPECT_EQ(r.last_answer, "Error: refusing to write Markdown/prose into an .html file.") << "kept across repeats";
  EXPECT_TRUE(r.last_failed);
  EXPECT_EQ(note_call(r, "write_file", json{{"path", "index.html"}, {"content", "# Counter!"}}), 1u);
  EXPECT_TRUE(r.last_answer.empty()) << "a different call starts over";
  EXPECT_EQ(note_call(r, "str_replace", json{{"path", "index.html"}, {"content", "# Counter!"}}), 1u);

  EXPECT_EQ(note_call(r, "bash", json{{"command", "pytest -q"}, {"timeout_sec", 30}}), 1u);
  EXPECT_EQ(note_call(r, "bash", json{{"command", "pytest -q"}, {"description", "run the tests"}}), 2u);
  EXPECT_EQ(note_call(r, "bash", json{{"command", "pytest -q tests"}}), 1u);
  EXPECT_EQ(call_identity("read_file", json{{"path", "a"}, {"_i", 1}}), call_identity("read_file", json{{"path", "a"}}));
  EXPECT_NE(call_identity("read_file", json{{"path", "a"}}), call_identity("list_files", json{{"path", "a"}}));
}

TEST(CallRepeats, TheAnswersSayWhatCameBackAndWhatEnds) {
  const std::string refused = "Error: refusing to write Markdown/prose into an .html file.\nBuild the HTML.";
  EXPECT_EQ(repeated_call_answer("write_file", refused),
            "Not run: this write_file call repeats your last two calls with the same arguments, and nothing "
            "changed since. They came back: \"Error: refusing to write Markdown/prose into an .html file. "
            "Build the HTML.\". Running it again gives the same answer. Change the arguments to what that "
            "answer asks for, or take a different step.");
  // A long answer is shown by its start.
  const std::string shown = repeated_call_answer("bash", std::string(2000, 'x'));
  EXPECT_NE(shown.find(std::string(300, 'x') + "...\""), std::string::npos);
  EXPECT_EQ(shown.find(std::string(301, 'x')), std::string::npos);

  EXPECT_EQ(repeat_end_answer("write_file"),
            "Not run: this is the fifth write_file call in a row with the same arguments. This attempt ends "
            "here.");
  const std::string stop = repeat_stop_text("write_file", refused, 5, 1, 5, "SmolLM2-1.7B-Instruct");
  EXPECT_EQ(stop,
            "Stopped without progress: the model made the same write_file call 5 times in a row (5 turns, 1 "
            "attempt(s), 5 refused calls); it came back: \"Error: refusing to write Markdown/prose into an "
            ".html file. Build the ...\". Nothing is claimed done. SmolLM2-1.7B-Instruct could not do this here; a "
            "larger model may.");
  // It stands as the run's headline, which holds at most 340 characters.
  EXPECT_LE(text::char_count(repeat_stop_text("write_file", std::string(900, 'y'), 99, 3, 99,
                                              "smollm2-1.7b-instruct-q4_k_m.gguf")),
            340u);
  EXPECT_NE(repeat_fresh_attempt_brief("write_file", refused).find("refusing to write"), std::string::npos);
}

}  // namespace
}  // namespace sivo::operator_::kernel
