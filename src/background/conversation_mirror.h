// The conversation mirror's sender side: every mirror frame of a conversation live on this device
// (chat socket and SSE turns publish them on the application event channel) is copied to each
// paired peer of the conversation's account, which shows it in its own views. Delivery is best
// effort: one queue of 256 frames per peer, a frame that does not fit or cannot be delivered is
// dropped (the peer's next pull fills the gap), and a peer that keeps failing is paused.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "server/app_event_channel.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::background {

// The frame as it goes to peers: the channel's mirror frame with this device as its origin and,
// for a conversation that began on another device, that device and its id there; nothing for a
// frame that is not to be forwarded (not a mirror frame, another device's, no conversation).
std::optional<nlohmann::json> mirror_frame_for_peers(
    const nlohmann::json& received, std::string_view own_device_id,
    const std::optional<std::pair<std::string, int64_t>>& home);

boost::asio::awaitable<void> conversation_mirror_task(std::shared_ptr<server::AppState> state,
                                                      server::AppEventReceiver receiver);

}  // namespace sivo::background
