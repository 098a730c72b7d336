#include "api/files/routes.h"

#include "api/files/undo_routes.h"

namespace sivo::api::files {

server::RouteTable routes(FilesDeps deps) { return undo_routes(std::make_shared<const FilesDeps>(std::move(deps))); }

}  // namespace sivo::api::files
