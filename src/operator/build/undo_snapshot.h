// The undo snapshot a writer asks the node for before it changes files: a POST of the paths to
// the node's own /api/undo/snapshot, as the run's account, within 5 seconds. The answer becomes
// one line for the run's log and notes; a warning line tells the writer the old content of an
// existing file was not saved, so it must not overwrite it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"

namespace sivo::operator_::build {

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

}  // namespace sivo::operator_::build
