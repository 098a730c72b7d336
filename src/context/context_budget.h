// The budget of one model call: the model's window, the estimated prompt, the room kept for the
// reply and the share kept free for estimate error; and the two values derived from it (usable
// tokens, usage ratio) that every fitting and compaction step tests.
#pragma once

#include <cstdint>

namespace sivo::context {

struct ContextBudget {
  uint32_t window = 0;
  uint32_t prompt_tokens = 0;
  uint32_t reply_room = 0;
  float safety_fraction = 0.15f;
};

// Up to 8192: a quarter of the window held to 128..512; above: half the window, capped at 2048
// below 32768, at 4096 below 131072 and at 8192 from there.
uint32_t reply_reserve_tokens(uint32_t window);
ContextBudget new_context_budget(uint32_t window);
// A new window of at least 2048 with the reply room and safety share recomputed; the prompt
// estimate is kept.
void resize_context_budget(ContextBudget& budget, uint32_t window);

// window - reply_room - floor(window x safety_fraction), each subtraction stopping at 0.
uint32_t usable_tokens(const ContextBudget& budget);
// prompt_tokens / usable tokens; 1.0 when nothing is usable.
float context_usage_ratio(const ContextBudget& budget);

}  // namespace sivo::context
