// The countable limits a request sets on its reply (letters, words, sentences, list items; at
// most, at least, exactly), counted in a finished draft. The draft and a limit's target are both
// lower-cased, so a target written with capitals still counts.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/state/message_signals.h"

namespace sivo::chat {

// How many of the limit's unit (or of its target) the draft holds.
size_t count_for_limit(const CountedLimit& limit, std::string_view draft);

// One text per broken limit, in the limits' order ("your draft has 12 words; allowed: at most 10");
// empty when every limit is kept.
std::vector<std::string> count_constraint_violations(std::span<const CountedLimit> limits, std::string_view draft);

}  // namespace sivo::chat
