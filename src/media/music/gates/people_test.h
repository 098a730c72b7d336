// Whether a scene's text speaks of people: the rule that tells a shot with people from a vacant one.
#pragma once

#include <string_view>

namespace sivo::media::music {

// False when the text speaks of an empty place or of nobody ("empty seats", "no people", ...);
// else true when it names people, faces, hands, bodies, a crowd, a singer or a figure; else false.
bool scene_shows_people(std::string_view text);

}  // namespace sivo::media::music
