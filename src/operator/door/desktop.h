// The operator's desktop road as the chat takes it: whether a request goes to the desktop and
// what the route asks of the node, and the desktop shortcuts with the words a screen capture is
// described with.
#pragma once

#include "operator/entry/desktop_shortcuts.h"
#include "operator/run/desktop_route.h"
