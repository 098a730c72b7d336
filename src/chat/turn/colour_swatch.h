// The visual touches of a finished socket answer that the chat UI renders: fence labels the model
// wrote with stray whitespace are pulled back onto their backticks, and an answer about colours
// gets a swatch block of the colours it names (one to eight of them).
#pragma once

#include <string>
#include <string_view>

namespace sivo::chat {

// The answer with each fence's label directly behind its backticks (a blank-separated label, or a
// "visual"/"sivo-widget" word on the next line followed by a line break or a blank).
std::string normalise_fence_labels(std::string_view answer);

// The answer with a "visual" swatch block appended when the message asks about colour ("colour" or
// "color"), the answer holds no visual or card block and names 1 to 8 colours of the table (whole
// words; one trailing "s" for a plural); otherwise unchanged.
std::string add_colour_swatch(std::string_view user_text, std::string_view answer);

}  // namespace sivo::chat
