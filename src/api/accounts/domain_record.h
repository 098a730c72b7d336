// The account's domain record (settings key "domain_settings", one JSON object per account) and the
// tunnel token it may hold (member "cf_token"). The token is a secret: it is kept only sealed with
// the node's key vault (providers/provider_key_vault.h), and no answer carries it. A token that an
// earlier version kept in clear is sealed at the node's start.
#pragma once

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "db/database.h"
#include "db/settings_document.h"
#include "providers/provider_key_vault.h"

namespace sivo::api::accounts {

inline constexpr std::string_view kDomainSettingsKey = "domain_settings";
inline constexpr std::string_view kTunnelTokenMember = "cf_token";

// Seals the record's tunnel token when it is a text that is neither empty nor sealed yet. Without
// a vault, or when sealing fails, the record stays as it was and the error says why.
Status seal_tunnel_token(nlohmann::json& record, const Result<providers::ProviderKeyVault>& vault);

// The record as an answer shows it: without the tunnel token.
nlohmann::json shown_domain_record(nlohmann::json record);

// Seals every account's stored tunnel token that is still in clear and writes its record back (each
// record under its (owner, key) lock, so a change running at the same time is not undone). Gives
// how many records were written; a record that cannot be read as an object is left alone.
Result<int> seal_stored_tunnel_tokens(db::Database& db, db::SettingsKeyLocks& locks,
                                      const Result<providers::ProviderKeyVault>& vault);

}  // namespace sivo::api::accounts
