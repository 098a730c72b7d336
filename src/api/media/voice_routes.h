// Spoken input from the web UI: a recorded clip transcribed on this machine, and a transcript the
// page already has classified as a voice command (every non-blank one is a chat message).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/route_table.h"

namespace sivo::api::media_routes {

// The extension a clip is saved with: its file name's, when it is 1 to 8 lower-case letters or
// digits (after lower-casing), with its dot; ".webm" otherwise or without a name.
std::string voice_clip_extension_of(std::optional<std::string_view> file_name);

server::RouteTable voice_routes();

}  // namespace sivo::api::media_routes
