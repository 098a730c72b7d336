// The operator's texts the rest of the node reads: the path forms a request writes and the
// behaviour contract a model is held to.
#pragma once

#include "operator/text/behavior_contract.h"
#include "operator/text/path_forms.h"
