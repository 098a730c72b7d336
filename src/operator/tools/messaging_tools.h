// The operator's mail and messaging tools: configure_email and configure_whatsapp store the
// connection settings given as arguments (only those given: settings the call does not name stay
// as they were), and send_email, telegram_send and whatsapp_send send one message through the
// account's configured service. Passwords and tokens are sealed with the node's key vault before
// they are stored, and no answer carries one.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/http_client.h"
#include "core/public_fetch.h"
#include "core/result.h"
#include "core/time.h"
#include "db/database.h"
#include "integrations/integration_settings.h"
#include "operator/tools/tool_node.h"

namespace sivo::operator_ {

struct MessagingToolServices {
  db::Database* db = nullptr;
  const Env& env;
  HttpClient* http = nullptr;
  const OutboundPolicy* outbound = nullptr;
  // The key vault that seals a credential before it is stored and opens it as it is read.
  ToolNode& node;
  const Clock& clock;  // dates the mail sent
};

bool is_messaging_tool(std::string_view name);

std::string run_messaging_tool(const MessagingToolServices& services, int64_t account_id,
                               std::string_view tool, const nlohmann::json& args);

}  // namespace sivo::operator_
