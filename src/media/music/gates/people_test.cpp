#include "media/music/gates/people_test.h"

#include <array>
#include <string>

#include "core/text.h"

namespace sivo::media::music {

bool scene_shows_people(std::string_view text) {
  static constexpr std::array kEmpty{"empty seats", "empty theatre", "empty theater", "unoccupied", "no people",
                                     "no person"};
  static constexpr std::array kPeople{"person", "people",  "performer", " performs", " sings",   "crowd",
                                      "audience", "face",  "hand",      "body",      "bodies",   "child",
                                      "family",  "protester", "congregation", "singer", "musician", "figure",
                                      "silhouette"};
  const std::string lower = text::ascii_lower(text);
  for (const char* word : kEmpty)
    if (lower.find(word) != std::string::npos) return false;
  for (const char* word : kPeople)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace sivo::media::music
