// The compiled-in window script text that holds the ability table.
#pragma once

#include <string_view>

namespace sivo::chat {

std::string_view window_script_text();

}  // namespace sivo::chat
