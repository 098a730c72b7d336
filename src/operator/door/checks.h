// The operator's checks the rest of the node shows: the code map of a project, a run's helper
// readings, and the browser probe and three.js CDN check of a page.
#pragma once

#include "operator/code_checks/code_map.h"
#include "operator/code_checks/run_helpers.h"
#include "operator/verify/browser_probe.h"
#include "operator/verify/three_cdn.h"
