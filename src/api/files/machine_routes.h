// The saved file machines: GET /files/machines lists this device, the saved machines and the
// owner's paired devices; POST /files/machines adds or replaces one (an SMB share only when it is
// mounted here; its password kept sealed, never answered); DELETE /files/machines/{name} removes
// one; GET /files/machines/ssh-pubkey gives the node's SSH public key. The owner's alone.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/files/files_deps.h"
#include "files/remote/file_host.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable machine_routes(const std::shared_ptr<const FilesDeps>& deps);

// The saved machine of that name with its password opened (a record kept in clear from before is
// read as it is); nothing when there is none or its sealed password does not open here.
std::optional<sivo::files::FileMachineConfig> saved_machine_with_password(const FilesDeps& deps,
                                                                          const std::string& name);

}  // namespace sivo::api::files
