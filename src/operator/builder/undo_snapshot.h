// The undo snapshot a writer asks the node for before it changes files: a POST of the paths to
// the node's own /api/undo/snapshot, as the run's account, within 5 seconds. The answer becomes
// one line for the run's log and notes; a warning line tells the writer the old content of an
// existing file was not saved, so it must not overwrite it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "operator/run/node_reach.h"
#include "operator/run/run_context.h"

namespace sivo::operator_::builder {

// The line for the paths and the answer: "Undo snapshot saved for N file(s), depth=D", or a line
// that begins "Undo snapshot warning:"; none for no paths.
std::optional<std::string> undo_snapshot_line(const std::vector<std::string>& paths,
                                              const std::expected<HttpResponse, HttpError>& answer);

// Sends the request (none and nothing sent for no paths); never fails: every failure is a
// warning line.
boost::asio::awaitable<std::optional<std::string>> take_undo_snapshot(HttpClient& http, uint16_t app_port,
                                                                      std::string authorization,
                                                                      std::vector<std::string> paths);

// A warning line, when a failed snapshot matters (the file already exists).
bool is_undo_snapshot_warning(std::string_view line, bool matters);

// The node's undo snapshot for a run's writes: sent to the node's own port as the run's account,
// the run's folder entered as a place its undo reaches while the run lives. Empty without an HTTP
// client or a server port. The node is the one `node` reaches.
using UndoSnapshot = std::function<boost::asio::awaitable<std::optional<std::string>>(std::vector<std::string> paths)>;
UndoSnapshot node_undo_snapshot(const NodeReach& node, std::shared_ptr<RunContext> run, uint16_t server_port);

}  // namespace sivo::operator_::builder
