// The port contract of a Node bundle's entry file: when the request names process.env.PORT, the
// server must hand it (or a variable declared from it) to listen(), not merely mention it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::bundles {

// True when some ".listen(" in `code` is directly followed by `token` as a whole word.
bool listen_passes_token(std::string_view code, std::string_view token);

// The broken contract, or nothing (also when the request does not name process.env.PORT).
// `entry_name` is the file name as written, `source` the file's text.
std::optional<std::string> node_entry_port_defect(std::string_view task, std::string_view entry_name,
                                                  std::string_view source);

}  // namespace sivo::operator_::bundles
