// One look from the chat itself: a picture of the whole screen or of a web page, taken when the
// person asks to be told what one look shows, stored among the uploads and described by the local
// vision lane with their question in mind. The message says what to look at: a page address (at
// a phone, tablet or desktop viewport by its words), an application window by its name (not
// captured by name here: the reply says what can be captured instead), or else the screen.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat/turn/image_description.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

inline constexpr std::string_view kWindowCaptureRefusal =
    "Window capture by name is not available on this computer yet. Use full-screen capture or a webpage "
    "screenshot.";
inline constexpr std::string_view kScreenForOwnerOnly =
    "a picture of this computer's screen is for its owner only";

struct CaptureRequest {
  std::optional<std::string> url;     // a page to render; none: the screen or a window
  uint32_t width = 1440, height = 900;  // the page's viewport
  std::optional<std::string> window;  // an application window the message names
  std::string subject() const { return url ? "web page" : "screen"; }
};

// Whether the message speaks of a look at all (the person's screen or desktop, a capture or a
// picture of something, a window, a web address): only such a message waits for the reads that
// decide on one, so that every other turn goes on without that wait.
bool may_ask_for_a_look(std::string_view message);

// What the message asks to be captured.
CaptureRequest read_capture_request(std::string_view message);

// The window name the message gives after a capture phrase, or an application's name beside
// "screenshot"; none for the whole screen.
std::optional<std::string> capture_window_name(std::string_view message);

// Takes the capture for the account (a screen only for the owner signed in as such; a page
// through the outbound screen, the owner's own loopback pages admitted) into a new file of the
// uploads folder, has it described, and gives the turn's reply. Never fails: a failed capture is
// "Could not capture screen: ...".
boost::asio::awaitable<std::string> answer_with_capture(server::AppState& state, bool owner, std::string message,
                                                        ImageDescriptionServices describe);

}  // namespace sivo::chat
