// ContextCaches: the context feature's caches of one node, owned by its application state beside
// the cascade state: the measured prompt blocks that sharpen token estimates and the handoff
// section filing. Two states in one process keep apart caches.
#pragma once

#include "context/handoff_filing.h"
#include "context/token_estimate.h"

namespace sivo::context {

struct ContextCaches {
  MeasuredBlockCache measured_blocks;
  HandoffFiling handoff_filing;
};

}  // namespace sivo::context
