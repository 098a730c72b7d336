#include "chat/turn/chat_capture.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

TEST(ChatCapture, TheMessageSaysWhatToCaptureAndAtWhichSize) {
  struct Case {
    const char* message;
    std::optional<std::string> url;
    uint32_t width, height;
    std::optional<std::string> window;
  };
  const Case cases[] = {
      // The leading words go, and what is left begins with a word for the whole screen.
      {"Take a screenshot of my entire screen and describe it", std::nullopt, 1440, 900, std::nullopt},
      {"capture the whole desktop, then tell me what is open", std::nullopt, 1440, 900, std::nullopt},
      // An application's site is a page, at the phone's size, never its window.
      {"screenshot spotify.com on a phone", "https://spotify.com", 390, 844, std::nullopt},
      {"Take a screenshot of http://127.0.0.1:8080/app on my iPad", "http://127.0.0.1:8080/app", 768, 1024,
       std::nullopt},
      {"screenshot of localhost:3000/app on a tablet", "http://localhost:3000/app", 768, 1024, std::nullopt},
      // A window by its name, its tails and "window" cut off.
      {"take a screenshot of the firefox window and then summarize", std::nullopt, 1440, 900, "firefox"},
      {"capture my app Blender and describe the scene.", std::nullopt, 1440, 900, "blender"},
      {"picture of the active main terminal window", std::nullopt, 1440, 900, "terminal"},
      // No capture phrase: an application named beside "screenshot".
      {"screenshot discord for me", std::nullopt, 1440, 900, "discord"},
      {"what is on my screen", std::nullopt, 1440, 900, std::nullopt},
  };
  for (const Case& c : cases) {
    const CaptureRequest got = read_capture_request(c.message);
    EXPECT_EQ(got.url, c.url) << c.message;
    EXPECT_EQ(got.width, c.width) << c.message;
    EXPECT_EQ(got.height, c.height) << c.message;
    EXPECT_EQ(got.window, c.window) << c.message;
    EXPECT_EQ(got.subject(), c.url ? "web page" : "screen") << c.message;
  }
}

TEST(ChatCapture, OnlyAMessageThatSpeaksOfALookWaitsForTheReads) {
  for (const char* looks : {"what is on my Screen", "screenshot spotify.com", "capture the terminal",
                            "look at https://example.com", "which windows are open on the desktop"})
    EXPECT_TRUE(may_ask_for_a_look(looks)) << looks;
  for (const char* other : {"what is the capital of France", "write me a poem about bread", "",
                            "Compare three laptops in detail: their prices, weights, screen sizes and battery lives."})
    EXPECT_FALSE(may_ask_for_a_look(other)) << other;
}

}  // namespace
}  // namespace sivo::chat
