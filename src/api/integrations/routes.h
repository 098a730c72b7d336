// The "integrations" route family: the account's integration settings (read masked, written with
// credentials sealed), which integrations are configured, and the services they reach: mail sent
// over SMTP, Telegram and WhatsApp messages, the Slack and GitHub token checks and Home Assistant.
#pragma once

#include "server/route_table.h"

namespace sivo::api::integrations_routes {

server::RouteTable routes();

}  // namespace sivo::api::integrations_routes
