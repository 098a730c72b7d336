// The SMB browse route: one folder of a share on a server the owner names, listed in process.
// POST /files/smb/browse takes the login in its JSON body; GET /files/smb/browse lists without a
// password and refuses one in its query (where proxies and logs would keep it). The owner's alone.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "api/files/files_deps.h"
#include "files/remote/file_host.h"
#include "files/remote/smb_browse.h"
#include "server/route_table.h"

namespace sivo::api::files {

// The share, server and login of a saved SMB machine (its sealed password opened for this use),
// the path left at the share's top; or why there is none.
std::variant<sivo::files::SmbTarget, std::string> saved_smb_target(const FilesDeps& deps, const std::string& machine);

// One folder of a saved machine's share that is not mounted on this device, listed through the
// SMB library with the machine's saved login: {"entries", "path"} (the path in share form), or
// {"detail", "entries": []}. Blocking.
nlohmann::json list_unmounted_share(const FilesDeps& deps, const sivo::files::FileMachineConfig& machine,
                                    const std::string& path);

server::RouteTable smb_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
