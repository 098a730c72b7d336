#include "core/stop_answer.h"

#include <atomic>

namespace sivo {
namespace {
std::atomic<int32_t> g_pending{0};
}  // namespace

StopAnswerPending::StopAnswerPending() { ++g_pending; }
StopAnswerPending::~StopAnswerPending() { --g_pending; }
int32_t stop_answers_pending() { return g_pending.load(); }

}  // namespace sivo
