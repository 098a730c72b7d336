// Requests whose work a stop of the node ends at once (a shell command, a browser) and that still
// owe their caller an answer saying so. A handler holds a StopAnswerPending while it runs; the
// node's stop, after ending that work, waits within its bound until none is pending before it
// closes the connections.
#pragma once

#include <cstdint>

namespace sivo {

class StopAnswerPending {
 public:
  StopAnswerPending();
  ~StopAnswerPending();
  StopAnswerPending(const StopAnswerPending&) = delete;
  StopAnswerPending& operator=(const StopAnswerPending&) = delete;
};

// How many such answers this process still owes.
int32_t stop_answers_pending();

}  // namespace sivo
