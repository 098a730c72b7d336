// What the person is told when the work broker puts a run behind other work: what is running and
// where the run stands, in plain words.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sivo::operator_ {

// "I'm running <what> right now, and there is 1 job already waiting - you're number 2 in the
// queue. ..." for a position above 1, else "I'm running <what> right now, so this one starts as
// soon as that finishes."; <what> names up to two running labels ("a, b and N more" past two) or
// "something else" for none.
std::string describe_operator_queue_position(size_t position, const std::vector<std::string>& running);

}  // namespace sivo::operator_
