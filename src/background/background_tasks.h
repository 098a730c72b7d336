// The node's background tasks in the order the serve sequence starts them, each with its name,
// its account and its stage; the app hands this list to the server start.
#pragma once

#include "core/env.h"
#include "server/task_runner.h"

namespace sivo::background {

server::BackgroundTaskList node_background_tasks(const Env& env);

}  // namespace sivo::background
