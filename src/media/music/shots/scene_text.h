// A shot's visual direction is written for a moving clip; a director frame is one still picture.
// These turn the direction into what one frame can show: camera and later-motion language cut
// away, then negative instructions and crane wording removed and the text closed as sentences.
#pragma once

#include <string>
#include <string_view>

namespace sivo::media::music {

std::string describe_director_frame_scene(std::string_view direction);
std::string clean_director_frame_subject(std::string_view text);

}  // namespace sivo::media::music
