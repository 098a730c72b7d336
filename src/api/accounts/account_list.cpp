#include "api/accounts/account_list.h"

#include "core/result.h"
#include "db/settings_document.h"

namespace sivo::api::accounts {

http::Response change_account_list(const AccountsDeps& deps, const http::Request& request,
                                   std::string_view key, const AccountListWork& work) {
  return change_account_list(deps, current_account_id(&request.context), key, work);
}

http::Response change_account_list(const AccountsDeps& deps, int64_t account_id, std::string_view key,
                                   const AccountListWork& work) {
  http::Response answer;
  (void)db::update_setting_document(*deps.database, deps.auth.settings_locks, account_id, key,
                                    [&](nlohmann::json& list) -> Status {
                                      if (!list.is_array()) list = nlohmann::json::array();
                                      bool save = false;
                                      answer = work(list, save);
                                      if (!save) return fail("unchanged");
                                      return {};
                                    });
  return answer;
}

}  // namespace sivo::api::accounts
