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
      {"1800 characters: no note", std::string(1800, 'x'), std::string(1800, 'x')},
      {"1801 characters: note", std::string(1801, 'x'), std::string(1801, 'x') + note},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_output_for_chat(c.input), c.expected) << c.name;
}

TEST(ChatClip, WholeResultCutAt1900Characters) {
  // One long line: the note is added and then partly cut away.
  const std::string out = clip_output_for_chat(std::string(1890, 'x'));
  EXPECT_EQ(text::char_count(out), kChatMaxChars);
  EXPECT_EQ(out, std::string(1890, 'x') + std::string(kChatClipNote.substr(0, 10)));

  // Characters, not bytes: 1000 two-byte letters are under the note threshold.
  std::string e_acute;
  for (int i = 0; i < 1000; ++i) e_acute += "\xC3\xA9";
  EXPECT_EQ(clip_output_for_chat(e_acute), e_acute);

  // A cut never splits a character.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\xE6\x97\xA5";
  const std::string clipped = clip_output_for_chat(wide);
  EXPECT_EQ(text::char_count(clipped), kChatMaxChars);
  EXPECT_TRUE(text::is_valid_utf8(clipped));
  EXPECT_EQ(clipped.find('['), std::string::npos);  // the note was cut away entirely
}

}  // namespace
}  // namespace sivo::redact
