// The pieces of a spoken turn: the clip's base64, its file extension and its file name.
#include "chat/turn/voice_turn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"

namespace sivo::chat {
namespace {

TEST(VoiceClip, Base64DecodesPaddedAndUnpaddedAndNamesTheBadCharacter) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: an error
  };
  const std::vector<Case> cases = {
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},
      {"aGk=", "hi"},
      {"aGk", "hi"},
      {"", ""},
      {"+/8=", "\xfb\xff"},
      {"aGVs$G8=", std::nullopt},
      {"aGVs bG8=", std::nullopt},
      {"aGk=aGk=", std::nullopt},
      {"a", std::nullopt},
      {"aGk===", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<std::string> decoded = base64_decode_lenient(c.text);
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    }
  }
  EXPECT_EQ(base64_decode_lenient("aGVs$G8=").error().message, "Invalid byte 36, offset 4.");
}

TEST(VoiceClip, ExtensionByMimeAndTheFileName) {
  struct Case {
    const char* mime;
    const char* extension;
  };
  for (const Case& c : std::vector<Case>{{"audio/ogg; codecs=opus", ".ogg"},
                                         {"audio/wav", ".wav"},
                                         {"audio/x-wav", ".wav"},
                                         {"audio/mp4", ".m4a"},
                                         {"audio/x-m4a", ".m4a"},
                                         {"audio/webm;codecs=opus", ".webm"},
                                         {"", ".webm"}})
    EXPECT_EQ(voice_clip_extension(c.mime), c.extension) << c.mime;
  const std::string name = voice_clip_name(1700000000, "aGVsbG8=", ".ogg");
  EXPECT_TRUE(name.starts_with("sivo_voice_ws_1700000000_")) << name;
  EXPECT_TRUE(name.ends_with(".ogg"));
  EXPECT_EQ(name.size(), std::string("sivo_voice_ws_1700000000_").size() + 16 + 4);
  EXPECT_NE(name, voice_clip_name(1700000000, "aGk=", ".ogg"));
}

}  // namespace
}  // namespace sivo::chat
