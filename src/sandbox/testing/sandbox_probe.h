// Whether bubblewrap can run a command on this machine in the namespaces a sandbox test needs: a
// machine that refuses them cannot run that sandbox, so its tests skip there instead of failing.
#pragma once

#include <string>
#include <vector>

#include "core/process.h"

namespace sivo::sandbox::testing {

// `unshare` names the namespaces ("--unshare-pid", "--unshare-user", ...); true when /usr/bin/true
// runs in them with the whole tree bound read-only.
inline bool bwrap_runs_with(const std::vector<std::string>& unshare) {
  ProcessSpec spec;
  spec.program = "bwrap";
  spec.args = {"--ro-bind", "/", "/"};
  spec.args.insert(spec.args.end(), unshare.begin(), unshare.end());
  spec.args.push_back("--");
  spec.args.push_back("/usr/bin/true");
  const auto outcome = run_process(spec);
  return outcome && outcome->exit_code == 0;
}

// The namespaces of a sandboxed command without network: its own process tree, user and network.
inline bool bwrap_runs_contained() {
  return bwrap_runs_with({"--unshare-pid", "--unshare-user", "--unshare-net"});
}

}  // namespace sivo::sandbox::testing
