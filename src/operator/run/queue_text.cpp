#include "operator/run/queue_text.h"

#include <fmt/format.h>

namespace sivo::operator_ {

std::string describe_operator_queue_position(size_t position, const std::vector<std::string>& running) {
  std::string what;
  if (running.empty())
    what = "something else";
  else if (running.size() == 1)
    what = running[0];
  else if (running.size() == 2)
    what = fmt::format("{} and {}", running[0], running[1]);
  else
    what = fmt::format("{}, {} and {} more", running[0], running[1], running.size() - 2);
  if (position > 1)
    return fmt::format(
        "I'm running {} right now, and there {} already waiting - you're number {} in the queue. I can still "
        "answer questions in the chat while that goes on.",
        what, position == 2 ? "is 1 job" : "are jobs", position);
  return fmt::format("I'm running {} right now, so this one starts as soon as that finishes.", what);
}

}  // namespace sivo::operator_
