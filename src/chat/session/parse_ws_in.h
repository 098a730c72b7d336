// Reading one client text frame of the chat socket into `WsIn`: the frame must be a JSON object;
// each member the session reads is taken when it has the expected JSON type and left absent
// otherwise, so one odd member never costs the client its whole message.
#pragma once

#include <string_view>

#include "chat/turn/chat_socket_session.h"
#include "core/result.h"

namespace sivo::chat {

// The parsed frame, or an error when the text is not JSON or not a JSON object; a frame nested
// deeper than parse_json allows gets parse_json's refusal (is_json_too_deep).
Result<WsIn> parse_ws_in(std::string_view text);

// The control words the frame loop answers itself; any other `type` (or none) is a chat message.
bool is_control_frame_type(std::string_view type);

}  // namespace sivo::chat
