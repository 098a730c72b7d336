// A space between a time word and the year the model glued to it ("since2019" becomes
// "since 2019"): small models that copy figures out of live context often drop that space.
#pragma once

#include <string>
#include <string_view>

namespace sivo::chat {

// A four-digit year beginning "19" or "20" that directly follows one of the words "since", "in",
// "from", "by", "before", "after", "until", "around", "circa", "through" (any case) gets a space
// before it; everything else is left as it is.
std::string space_years_after_words(std::string_view text);

}  // namespace sivo::chat
