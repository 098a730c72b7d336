// Clipping of tool and command output before it is shown in the main chat: a short head of the
// output with credential-looking lines hidden, and a note pointing to the operator trace, where
// the full output stays.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace sivo::redact {

// Words whose presence in a line (ASCII case-insensitive) hides the whole line in chat output.
inline constexpr std::array<std::string_view, 11> kChatLineMarkers = {
    "api_key",  "apikey",      "authorization:", "bearer ",       "client_secret", "cookie:",
    "password", "private_key", "secret",         "session_token", "token=",
};
inline constexpr size_t kChatMaxLines = 30;
inline constexpr size_t kChatMaxLineChars = 220;
inline constexpr size_t kChatNoteAfterChars = 1800;
inline constexpr size_t kChatMaxChars = 1900;
inline constexpr std::string_view kChatClipNote =
    "\n[output clipped for main chat; open Operator trace for full details]";

// The first 30 lines, credential-looking ones replaced by the redacted-line text and the others
// cut to 220 characters, joined with "\n"; the clip note is added when the input has more than 30
// lines or more than 1800 characters; the whole result is then cut to 1900 characters (which may
// cut the note).
std::string clip_output_for_chat(std::string_view text);

}  // namespace sivo::redact
