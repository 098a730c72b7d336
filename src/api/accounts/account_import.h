// Importing an account this device does not know yet: the name and password are confirmed by the
// discovery service (base addresses from SIVO_DISCOVERY_URL and the `discovery_url` and
// `sivo_discovery_url` settings) or by the account service at SIVO_ACCOUNT_AUTH_URL. There is no
// built-in address: with none configured, nothing is sent anywhere and the import fails.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/http_client.h"
#include "core/result.h"
#include "db/database.h"
#include "mesh/discovery_address.h"
#include "mesh/peer_list.h"

namespace sivo::api::accounts {

// Who confirmed the account.
struct ImportConfirmation {
  std::string discovery_base_url;  // empty when the account service confirmed it
  std::string discovery_token;
  nlohmann::json devices = nlohmann::json::array();  // the service's device records, merged
};

// Why a discovery service's sign-in answer does not count as a sign-in: a string `error` member,
// a status outside 2xx, or an answer that is not an object with a non-blank string `token`.
// Nothing when it counts.
std::optional<std::string> sign_in_answer_refusal(int status, const nlohmann::json& answer);

using mesh::discovery_base_urls;
// SIVO_ACCOUNT_AUTH_URL trimmed of white space and trailing "/"; empty when unset or blank.
std::vector<std::string> account_auth_urls(const Env& env);

// Signs the account in at each discovery base address in turn (POST {base}/login, 6 s each); the
// first answer that counts (see above) names the service, its token and its device records (the
// endpoints of folded records recorded as routes in `routes` when one is given).
Result<ImportConfirmation> discovery_login_with(HttpClient& client, const std::vector<std::string>& urls,
                                                const std::string& username, const std::string& password,
                                                mesh::MeshPeerList* routes = nullptr);
Result<ImportConfirmation> discovery_login(const std::vector<std::string>& urls, const std::string& username,
                                           const std::string& password);

// Asks the discovery services, then the account services, in order. The error is the reason
// (never holding the password): "discovery: " + the discovery failure + "; account auth: " + the
// account-service failures joined with " | ".
Result<ImportConfirmation> confirm_account_elsewhere(const Env& env, db::Database& db,
                                                     const std::string& username,
                                                     const std::string& password);

}  // namespace sivo::api::accounts
