#include "core/chat_clip.h"

#include <gtest/gtest.h>

#include "core/redact.h"
#include "core/text.h"

namespace sivo::redact {
namespace {

std::string numbered_lines(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

std::string head_of_numbered(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += (i ? "\nl" : "l") + std::to_string(i);
  return s;
}

// `count` lines of `width` copies of `unit` (one character each), joined with "\n".
std::string block(int count, size_t width, std::string_view unit = "x") {
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (i > 0) s += '\n';
    for (size_t c = 0; c < width; ++c) s += unit;
  }
  return s;
}

TEST(ChatClip, LinesNoteAndCut) {
  const std::string note(kChatClipNote);
  const std::string redacted(kRedactedLine);
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"short text unchanged", "a\r\nb\n", "a\nb"},
      {"marker words hide lines", "ok\nAuthorization: x\nCookie: y\nsecret\nplain",
       "ok\n" + redacted + "\n" + redacted + "\n" + redacted + "\nplain"},
      // Line markers of stored text that the chat list lacks.
      {"refresh_token and x-api-key are not chat markers", "refresh_tokens\nX-Api-Key: 1",
       "refresh_tokens\nX-Api-Key: 1"},
      {"exactly 30 lines: no note", numbered_lines(30), head_of_numbered(30)},
      {"31 lines: head and note", numbered_lines(31), head_of_numbered(30) + note},
      // 9 lines of 199 characters and 8 line feeds: 1799 characters, one more line feed 1800.
      {"1800 characters: no note", block(9, 199) + "\n", block(9, 199)},
      {"1801 characters: note", block(9, 199) + "\nx", block(9, 199) + "\nx" + note},
      {"a long line is cut to 220 characters", std::string(300, 'y') + "\nz",
       std::string(220, 'y') + "\nz"},
      {"a long credential line is hidden, not cut", "password=" + std::string(300, 'p'), redacted},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_output_for_chat(c.input), c.expected) << c.name;
}

TEST(ChatClip, WholeResultCutAt1900Characters) {
  // Nine lines of 210 characters (1898 with their line feeds): the note is added and then
  // partly cut away.
  const std::string out = clip_output_for_chat(block(9, 210));
  EXPECT_EQ(text::char_count(out), kChatMaxChars);
  EXPECT_EQ(out, block(9, 210) + std::string(kChatClipNote.substr(0, 2)));

  // Characters, not bytes: 1000 two-byte letters are under the note threshold and each line of
  // 100 of them under the line cut.
  const std::string e_acute = block(10, 100, "\xC3\xA9");
  EXPECT_EQ(clip_output_for_chat(e_acute), e_acute);
  EXPECT_EQ(clip_output_for_chat(block(1, 230, "\xC3\xA9")), block(1, 220, "\xC3\xA9"));

  // A cut never splits a character.
  const std::string wide = block(20, 100, "\xE6\x97\xA5");
  const std::string clipped = clip_output_for_chat(wide);
  EXPECT_EQ(text::char_count(clipped), kChatMaxChars);
  EXPECT_TRUE(text::is_valid_utf8(clipped));
  EXPECT_EQ(clipped.find('['), std::string::npos);  // the note was cut away entirely
}

}  // namespace
}  // namespace sivo::redact
