#include "api/accounts/discovery_sync.h"

#include <exception>

#include "api/accounts/account_import.h"
#include "core/log.h"

namespace sivo::api::accounts {

void start_discovery_account_sync(const AccountsDeps& deps, const std::string& username,
                                  const std::string& password, const std::string& /*email*/,
                                  bool /*registering*/) {
  std::vector<std::string> urls = discovery_base_urls(deps.effective_env(), *deps.database);
  if (urls.empty()) {
    log::out("[Discovery] No discovery URL configured; skipping account device sync.");
    return;
  }
  auto sync = [urls = std::move(urls), username, password] {
    try {
      auto signed_in = discovery_login(urls, username, password);
      if (!signed_in) log::out("[Discovery] Login failed (non-fatal): " + signed_in.error().message);
    } catch (const std::exception& e) {
      log::err(std::string("[Discovery] account sync ended by an error: ") + e.what());
    }
  };
  if (http::BlockingPool* pool = deps.blocking_pool.load()) {
    pool->submit(std::move(sync));
    return;
  }
  sync();
}

}  // namespace sivo::api::accounts
