// The title of the folder a standalone build gets in the person's own folders: a few capitalised
// words of what the request asks to make ("can you make me a snake game with neon colors" gives
// "Snake Game"), or the name the request gives it ("… called Moon Bakery in Paris" gives "Moon
// Bakery"). Only ASCII letters, digits, '-' and single spaces, so it is always one plain folder name.
#pragma once

#include <string>
#include <string_view>

namespace sivo::operator_ {

// At most 6 words; "Project" when nothing of the request is left.
std::string build_folder_title(std::string_view core_request);

}  // namespace sivo::operator_
