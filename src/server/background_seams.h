// The server's long-lived background tasks, under their own names: each takes its own handle to the
// application state; the node's task list (src/background) runs them under the task runner. Each returns at
// once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "server/app_event_channel.h"

namespace sivo::server {

struct AppState;
using Task = boost::asio::awaitable<void>;

Task run_paired_device_contact_check(std::shared_ptr<AppState> state);

}  // namespace sivo::server
