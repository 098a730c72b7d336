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

// The final edit renders the run's edit list (`RunContext::edit_list`): the earlier runs' verified
// clips and this run's accepted ones, in shot order at the plan's lengths.
boost::asio::awaitable<PhaseResult> edit_final_master(RunContext& ctx);
boost::asio::awaitable<PhaseResult> review_whole_work(RunContext& ctx);
boost::asio::awaitable<PhaseResult> deliver_verified_master(RunContext& ctx);

}  // namespace sivo::media::music
