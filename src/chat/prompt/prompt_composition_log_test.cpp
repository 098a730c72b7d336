// The log lines of a composed system prompt: its head and what it holds, and the listing of its
// named pieces, blank ones left out.
#include "chat/prompt/prompt_composition_log.h"

#include <gtest/gtest.h>

#include "chat/prompt/chat_system_prompt.h"

namespace sivo::chat {
namespace {

ChatPromptPieces sample_pieces(bool tool_loop) {
  ChatPromptPieces pieces;
  pieces.preamble = "You are Sivo, a personal AI assistant for Ada.\nTOOLS YOU CAN USE\n- calculate: sums";
  pieces.stable = "Today is Monday.";
  pieces.guardian = "  ";
  assemble_chat_prompt(pieces, tool_loop);
  return pieces;
}

TEST(PromptCompositionLogTest, ComposeLineSaysWhatThePromptHolds) {
  for (const bool loop : {false, true}) {
    const ChatPromptPieces pieces = sample_pieces(loop);
    const std::vector<std::string> lines = prompt_composition_lines(pieces, loop);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "[Chat] prefix compact=false len=" + std::to_string(pieces.block.size()) +
                  " head=You are Sivo, a personal AI assistant for Ada. TOOLS YOU CAN USE - calculate: sums");
    EXPECT_TRUE(lines[1].starts_with(std::string("[ChatCompose] composed=true seam=") +
                                     (loop ? "true" : "false") +
                                     " json_tool_syntax=true search_syntax=" + (loop ? "true" : "false")))
        << lines[1];
    EXPECT_EQ(lines[1].find('\n'), std::string::npos);
  }
}

TEST(PromptCompositionLogTest, PiecesListingNamesTheNonBlankPiecesInOrder) {
  const ChatPromptPieces pieces = sample_pieces(true);
  const std::string line = prompt_pieces_line(pieces, true);
  EXPECT_TRUE(line.starts_with("[PromptPieces] preamble=")) << line;
  EXPECT_EQ(line.find("identity="), std::string::npos);
  EXPECT_EQ(line.find("guardian="), std::string::npos);  // blank after trimming
  size_t at = 0;
  for (const char* name : {"preamble=", "reminder_rule=", "stable=", "tool_loop=", "block="}) {
    const size_t found = line.find(std::string(" ") + name, at);
    ASSERT_NE(found, std::string::npos) << name << " in " << line;
    at = found;
  }
  EXPECT_NE(line.find(" stable=16c/~"), std::string::npos) << line;
  EXPECT_EQ(prompt_pieces_line(pieces, false).find("tool_loop="), std::string::npos);
}

}  // namespace
}  // namespace sivo::chat
