// The phases that turn a fully covered plan into a published master: the final edit of the
// accepted clips onto the song (checked against the song's length and for audio, kept as the
// unpublished candidate in the review folder), the whole-work review (eight-frame proof, then the
// whole-video critic), and the delivery (the master archived into the delivery folder, its phone
// preview, the shared-folder export). Each ends the run through the failure procedure when its
// step cannot be done; a critic that does not ship the edit leaves the decision in the context
// for the revision, and nothing unshipped is ever delivered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "media/music/run/run_context.h"

namespace sivo::media::music {

// The final edit's clips: the accepted clips in shot order (the archived copy, else the produced
// file), each at its shot's planned length from the plan.
nlohmann::json edit_list_of_record(const nlohmann::json& record);

boost::asio::awaitable<PhaseResult> edit_final_master(RunContext& ctx);
boost::asio::awaitable<PhaseResult> review_whole_work(RunContext& ctx);
boost::asio::awaitable<PhaseResult> deliver_verified_master(RunContext& ctx);

}  // namespace sivo::media::music
