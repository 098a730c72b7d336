// The model file a page shows, made before the page is written: for a request for a page that
// shows or offers a 3D model, the build drives the 3D Studio with the script read from the
// request's words, moves the exported model into the build's "models" folder and tells the page's
// author the exact paths to use. When the studio fails the page build goes on without them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/node_reach.h"
#include "operator/run/run_context.h"
#include "operator/tools/studio_drive_tool.h"

namespace sivo::operator_::builder {

// The "models/..." paths a build's studio message lists (its trimmed lines starting "models/", the
// first word of each, at least 8 bytes, each once), or none when it does not start with "OK:".
std::vector<std::string> seeded_asset_paths(std::string_view message);

// The lines the page's author is given about the seeded files.
std::string seeded_asset_block(const std::vector<std::string>& paths);

// Drives the 3D Studio for `request` when it asks for a page with a 3D model, and answers the
// relative paths of the model files now beside `entry_file` (none when it does not ask, or the
// studio made none). The run's events tell each step; the moved files join its written files. The
// studio is driven on the blocking pool of the node `node` reaches.
boost::asio::awaitable<std::vector<std::string>> seed_hybrid_3d_asset(const NodeReach& node,
                                                                      std::string request,
                                                                      StudioDriveServices drive,
                                                                      std::filesystem::path entry_file,
                                                                      std::shared_ptr<RunContext> run);

}  // namespace sivo::operator_::builder
