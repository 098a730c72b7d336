// The contracts of a Node bundle's entry file: when the request names process.env.PORT, the
// server must hand it (or a variable declared from it) to listen(), not merely mention it; when it
// says the entry requires local modules, the entry must require each and hand it the requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::bundles {

// True when some ".listen(" in `code` is directly followed by `token` as a whole word.
bool listens_on(std::string_view code, std::string_view token);

// The two checks read `task`, the run's request after its heading as the run cleaned it.
// The broken contract, or nothing (also when the request does not name process.env.PORT).
// `entry_name` is the file name as written, `source` the file's text.
std::optional<std::string> node_entry_port_defect(std::string_view task, std::string_view entry_name,
                                                  std::string_view source);

// The local-module contract of a server entry: when the request speaks of requiring modules,
// each other JavaScript deliverable it names as "./name.js" or "./name" must be required by the
// entry and handed the requests (the server's handler, a framework's middleware, a request
// listener, or a call with the handler's request and response). The first module that fails
// decides; nothing when all hold. `source` is the entry's text, `entry_name` its file name.
std::optional<std::string> node_entry_module_defect(std::string_view task, const std::vector<std::string>& deliverables,
                                                    const std::string& target, std::string_view entry_name,
                                                    std::string_view source);

}  // namespace sivo::operator_::bundles
