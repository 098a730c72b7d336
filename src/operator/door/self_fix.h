// Self-fix as the node's routes and ticks start it: the dispatch of a self-fix run and the fault
// a test plants for it.
#pragma once

#include "operator/selffix/dispatch.h"
#include "operator/selffix/p3_plant.h"
