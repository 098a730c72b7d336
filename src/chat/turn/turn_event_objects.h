// The event objects of a chat turn whose members keep their written order ("type" first), shared by
// the stages that stream a lane's answer and finish the reply. Built in plain functions: g++ 12
// cannot lower brace-initialised JSON with string literals inside a coroutine body.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace sivo::chat {

// {"type": type, "content": content}
nlohmann::ordered_json content_event(std::string_view type, std::string_view content);

// {"type": type}
nlohmann::ordered_json typed_event(std::string_view type);

}  // namespace sivo::chat
