#include "server/background_seams.h"

#include "server/app_state.h"

namespace sivo::server {

Task run_paired_device_contact_check(std::shared_ptr<AppState>) { co_return; }
}  // namespace sivo::server
