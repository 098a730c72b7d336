#include "api/accounts/domain_record.h"

#include <optional>
#include <string>

#include "db/settings_store.h"

namespace sivo::api::accounts {

Status seal_tunnel_token(nlohmann::json& record, const Result<providers::ProviderKeyVault>& vault) {
  if (!record.is_object()) return {};
  const auto token = record.find(kTunnelTokenMember);
  if (token == record.end() || !token->is_string()) return {};
  const auto& clear = token->get_ref<const std::string&>();
  if (clear.empty() || providers::ProviderKeyVault::is_sealed(clear)) return {};
  if (!vault) return fail("the tunnel token cannot be stored safely on this node: " + vault.error().message);
  auto sealed = vault->seal(clear);
  if (!sealed) return fail("the tunnel token could not be sealed: " + sealed.error().message);
  *token = std::move(*sealed);
  return {};
}

nlohmann::json shown_domain_record(nlohmann::json record) {
  if (record.is_object()) record.erase(std::string(kTunnelTokenMember));
  return record;
}

Result<int> seal_stored_tunnel_tokens(db::Database& db, db::SettingsKeyLocks& locks,
                                      const Result<providers::ProviderKeyVault>& vault) {
  int written = 0;
  for (const int64_t owner : db::setting_owner_ids(db, kDomainSettingsKey)) {
    bool changed = false;
    std::optional<Error> failed;
    const Status done = db::update_setting_document(
        db, locks, owner, kDomainSettingsKey, [&](nlohmann::json& record) -> Status {
          const nlohmann::json before = record;
          if (auto sealed = seal_tunnel_token(record, vault); !sealed) {
            failed = sealed.error();
            return sealed;
          }
          changed = record != before;
          if (!changed) return fail("unchanged");
          return {};
        });
    if (failed) return std::unexpected(*failed);
    if (!changed) continue;
    if (!done) return std::unexpected(done.error());
    ++written;
  }
  return written;
}

}  // namespace sivo::api::accounts
