#include "api/accounts/discovery_sync.h"

#include <exception>
#include <thread>

#include "api/accounts/account_import.h"
#include "core/log.h"
#include "server/app_state.h"

namespace sivo::api::accounts {

void start_discovery_account_sync(server::AppState& state, const std::string& username,
                                  const std::string& password, const std::string& /*email*/,
                                  bool /*registering*/) {
  std::vector<std::string> urls = discovery_base_urls(*state.auth.env, *state.database);
  if (urls.empty()) {
    log::out("[Discovery] No discovery URL configured; skipping account device sync.");
    return;
  }
  std::thread([urls = std::move(urls), username, password] {
    try {
      auto signed_in = discovery_login(urls, username, password);
      if (!signed_in) log::out("[Discovery] Login failed (non-fatal): " + signed_in.error().message);
    } catch (const std::exception& e) {
      log::err(std::string("[Discovery] account sync ended by an error: ") + e.what());
    }
  }).detach();
}

}  // namespace sivo::api::accounts
