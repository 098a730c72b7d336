// One folder of an SMB share listed in process with libsmbclient: the login reaches the library
// only through its authentication callback (never a command line, an environment variable or a
// URL), a failure is an error and never read as entries, "." and ".." pieces of the path are
// refused, and every wait is bounded by the given limit. A host may carry ":port".
#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"

namespace sivo::files {

struct SmbTarget {
  std::string host;  // "server" or "server:port"
  std::string share;
  std::string path;  // inside the share, either slash
  std::string user;
  std::string password;
  std::string domain;
};

// {"entries": [{name, path, is_dir}], "host", "share", "path"} in the server's order, or the
// system's text of why the folder could not be opened. `library` serialises the library's calls
// (its contexts share process-wide state).
Result<nlohmann::json> smb_list_folder(const SmbTarget& target, std::chrono::milliseconds limit,
                                       std::mutex& library);

}  // namespace sivo::files
