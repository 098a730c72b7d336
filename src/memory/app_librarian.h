// The librarian's services as the running node provides them: its database, HTTP client and lane
// keys, the main lane's port with the node's work admission, and the memory judge's lane on the
// node's lane supervisor.
#pragma once

#include "memory/librarian_services.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::memory {

// `ctx` (the account worked for; none: the owner) must outlive the result.
LibrarianServices app_librarian_services(server::AppState& state, const RequestContext* ctx);

}  // namespace sivo::memory
