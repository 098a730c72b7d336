// Reading one client text frame of the chat socket into `WsIn`: the frame must be a JSON object
// whose known members have the record's JSON types (null stands for absent, except for `text`),
// with no key twice in any object and a `level` of 0 to 255. Unknown members are ignored. A frame
// that breaks the record is refused with a text saying why, which the session sends back.
#pragma once

#include <string_view>

#include "chat/turn/chat_socket_session.h"
#include "core/result.h"

namespace sivo::chat {

// The parsed frame, or the reason it is refused (not JSON, not an object, a duplicate field, a
// member of the wrong type, a level out of range); a frame nested deeper than parse_json allows
// gets parse_json's refusal (is_json_too_deep).
Result<WsIn> parse_ws_in(std::string_view text);

// The control words the frame loop answers itself; any other `type` (or none) is a chat message.
bool is_control_frame_type(std::string_view type);

}  // namespace sivo::chat
