// Whether one file of a Node project bundle is acceptable as it lies on disk: JSON that parses
// (package.json also honouring what the request says of dependencies, module type and the start
// script), JavaScript that node accepts, and a server entry that keeps the request's contract:
// listen on process.env.PORT when asked, and require and really use every local module the
// request says it requires.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo {
class Env;
}

namespace sivo::operator_::bundles {

// The local-module contract of a server entry: when the request speaks of requiring modules,
// each other JavaScript deliverable it names as "./name.js" or "./name" must be required by the
// entry and handed the requests (the server's handler, a framework's middleware, a request
// listener, or a call with the handler's request and response). The first module that fails
// decides; nothing when all hold. `source` is the entry's text, `entry_name` its file name.
std::optional<std::string> node_entry_module_defect(std::string_view task, const std::vector<std::string>& deliverables,
                                                    const std::string& target, std::string_view entry_name,
                                                    std::string_view source);

// The first problem of the file `target` (one of `deliverables`), or nothing when it is
// acceptable. The syntax check is node's own (`node --check`, found on the PATH of `env`); where
// node is not installed the node's built-in script reader decides. Never fails: an unreadable
// file is a problem text too. Blocking.
std::optional<std::string> validate_node_bundle_file(std::string_view task, const std::vector<std::string>& deliverables,
                                                     const std::string& target, const Env& env);

}  // namespace sivo::operator_::bundles
