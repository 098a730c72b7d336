// The token estimate of one message content for a model, under the provider layer's name. The
// estimate itself (character classes, family ratios, measured prompt blocks) lives with the other
// token estimates of the lanes; the operator call and the chat turn size requests with it.
#pragma once

#include "context/token_estimate.h"

namespace sivo::providers {

// null 0; a string as text; an array as the sum over its elements' compact JSON texts; anything
// else on its compact JSON text.
using context::estimate_content_tokens;

}  // namespace sivo::providers
