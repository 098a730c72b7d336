// What a run that waits for the device is told: what is running and where it stands in line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sivo::operator_ {

// "I'm running <what> right now, ..." with the running labels (none: "something else"; two joined
// with "and"; three or more as the first two and how many more) and, for a place above 1 in the
// queue, the number of jobs waiting ahead and the place; else that the run starts once that ends.
std::string describe_operator_queue_position(uint64_t position, const std::vector<std::string>& running);

}  // namespace sivo::operator_
