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

// The first problem of the file `target` (one of `deliverables`), or nothing when it is
// acceptable. The syntax check is node's own (`node --check`, found on the PATH of `env`); where
// node is not installed the node's built-in script reader decides. Never fails: an unreadable
// file is a problem text too. `task` is the run's request after its heading, as the run cleaned
// it. Blocking.
std::optional<std::string> validate_node_bundle_file(std::string_view task, const std::vector<std::string>& deliverables,
                                                     const std::string& target, const Env& env);

}  // namespace sivo::operator_::bundles
