// The server's long-lived background tasks, under their own names: each takes its own handle to the
// application state; the node's task list (src/background) runs them under the task runner. Each returns at
// once, except the conversation mirror, which holds its event receiver (see below).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "server/app_event_channel.h"

namespace sivo::server {

struct AppState;
using Task = boost::asio::awaitable<void>;

Task run_paired_device_contact_check(std::shared_ptr<AppState> state);
Task reap_stale_local_operator_sessions(std::shared_ptr<AppState> state);
Task run_peer_mesh_sync(std::shared_ptr<AppState> state);

// Drains the application events meant for the conversation mirror; nothing is sent to another
// device. It keeps reading its receiver, so the server-owned receiver count stays true; when the channel
// closes it sets that count back to 0 and ends.
Task conversation_mirror_task(std::shared_ptr<AppState> state, AppEventReceiver receiver);

Task run_staged_self_update_task(std::shared_ptr<AppState> state);
Task run_screen_awareness_offers(std::shared_ptr<AppState> state);
Task run_world_sense(std::shared_ptr<AppState> state);
Task run_autonomy_daemon(std::shared_ptr<AppState> state);
Task run_commitment_reader(std::shared_ptr<AppState> state);

}  // namespace sivo::server
