// The extension a spoken clip is saved with.
#include "api/media/voice_routes.h"

#include <gtest/gtest.h>

#include <vector>

namespace sivo::api::media_routes {
namespace {

TEST(VoiceRoutes, ClipExtensionIsShortLettersAndDigitsOrWebm) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {"clip.m4a", ".m4a"},       {std::nullopt, ".webm"},      {"noext", ".webm"},
      {"Take.WAV", ".wav"},       {"a.tar.gz", ".gz"},          {"x.sh;rm -rf", ".webm"},
      {"a.verylongext", ".webm"}, {"dir.x/clip", ".webm"},      {"trailing.", ".webm"},
      {"../../up.mp3", ".mp3"},
  };
  for (const auto& [name, ext] : cases)
    EXPECT_EQ(voice_clip_extension_of(name ? std::optional<std::string_view>(*name) : std::nullopt), ext)
        << name.value_or("(none)");
}

}  // namespace
}  // namespace sivo::api::media_routes
