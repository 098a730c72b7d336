// The decision reads' one word table: each kind's word and its reading back, and the two spellings
// of a missing or yes/no reading that the logs keep.
#include "chat/state/message_signals.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

TEST(MessageSignalWords, EveryKindReadsBackFromItsWord) {
  const std::pair<MediaKind, std::string_view> media[] = {{MediaKind::none, "none"},
                                                          {MediaKind::image, "image"},
                                                          {MediaKind::video, "video"},
                                                          {MediaKind::model_3d, "3d"},
                                                          {MediaKind::audio, "audio"}};
  for (const auto& [kind, word] : media) {
    EXPECT_EQ(media_kind_word(kind), word);
    EXPECT_EQ(read_media_kind(word), kind) << word;
  }
  for (const auto& [kind, word] : {std::pair{WorkKind::conversation, std::string_view("conversation")},
                                   std::pair{WorkKind::digital_work, std::string_view("digital_work")}}) {
    EXPECT_EQ(work_kind_word(kind), word);
    EXPECT_EQ(read_work_kind(word), kind) << word;
  }
  for (const std::string_view unknown : {"", "Image", "model_3d", "3D ", "chat"}) {
    EXPECT_FALSE(read_media_kind(unknown)) << unknown;
    EXPECT_FALSE(read_work_kind(unknown)) << unknown;
  }
}

TEST(MessageSignalWords, EachReadKeepsItsOwnSpellingOfAMissingValue) {
  const struct {
    SignalAnswer answer;
    std::string_view prethink, quick;
  } cases[] = {{SignalAnswer::unknown, "unset", "unknown"},
               {SignalAnswer::yes, "true", "yes"},
               {SignalAnswer::no, "false", "no"}};
  for (const auto& c : cases) {
    EXPECT_EQ(reading_word(c.answer, kPrethinkReadingWords), c.prethink);
    EXPECT_EQ(reading_word(c.answer, kQuickReadingWords), c.quick);
  }
  EXPECT_EQ(reading_word(std::optional<MediaKind>(), kPrethinkReadingWords), "unset");
  EXPECT_EQ(reading_word(std::optional<MediaKind>(), kQuickReadingWords), "unknown");
  EXPECT_EQ(reading_word(std::optional(MediaKind::model_3d), kQuickReadingWords), "3d");
}

}  // namespace
}  // namespace sivo::chat
