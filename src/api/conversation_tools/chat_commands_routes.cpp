#include "api/conversation_tools/chat_commands_routes.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "integrations/integration_settings.h"
#include "integrations/mail_send.h"
#include "providers/app_provider_runtime.h"
#include "server/blocking_work.h"

namespace sivo::api::conversation_tools {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

http::Response outcome(bool ok, std::string message) {
  return http::Response::json(200, dump_json(json{{"message", std::move(message)}, {"ok", ok}}));
}

}  // namespace

json chat_command_list() {
  static constexpr std::pair<const char*, const char*> kCommands[] = {
      {"Tell Sivo the task normally",
       "Sivo classifies the request and routes workspace, browser, app, file, code, test, and desktop work "
       "to "
       "Operator automatically."},
      {"/goal", "Pursue a goal \u2014 Sivo decomposes it and works it goal-driven until done"},
      {"/note", "Save a quick note to the Notes app and to memory."},
      {"/notes", "List saved notes, optionally filtered: /notes garden"},
      {"/understand", "Build an interactive code map of a project: /understand /path/to/src"},
      {"/computer", "Open the device control / operator surface."},
      {"/dashboard", "Open the Dashboard."},
      {"/rarerorid", "Open the Rarerorid."},
      {"/settings", "Open Settings."},
  };
  json list = json::array();
  for (const auto& [command, description] : kCommands)
    list.push_back(json{{"command", command}, {"description", description}});
  return list;
}

std::string test_email_destination(const json& settings) {
  if (!settings.is_object()) return {};
  for (const char* key : {"email_to", "email", "smtp_user"}) {
    auto it = settings.find(key);
    if (it == settings.end()) continue;
    return it->is_string() ? std::string(text::trim(it->get_ref<const std::string&>())) : std::string();
  }
  return {};
}

awaitable<http::Response> get_chat_commands(http::Request&, const ConversationToolsDeps&) {
  co_return http::Response::json(200, dump_json(chat_command_list()));
}

awaitable<http::Response> post_test_email(http::Request& request, const ConversationToolsDeps& deps) {
  const int64_t account = request.context.account_id;
  db::Database* database = deps.database;
  // The settings read and the mail exchange block: they run on a blocking worker while the
  // request waits.
  server::AppState* state = deps.state;
  const Clock* clock = deps.clock;
  auto send = [database, account, state, clock]() -> std::pair<bool, std::string> {
    // Stored credentials are sealed; they are opened with this node's key vault.
    const auto open = [state](std::string_view sealed) -> std::optional<std::string> {
      if (state == nullptr) return std::nullopt;
      return providers::open_stored_secret(*state, sealed);
    };
    const json settings = integrations::load_integration_settings(*database, account, open);
    const integrations::EmailConfig config = integrations::read_email_config(settings);
    if (!config.complete) return {false, "Email settings are incomplete"};
    const std::string destination = test_email_destination(settings);
    if (destination.empty()) return {false, "No destination email is configured"};
    const Status sent =
        integrations::run_send_email_tool(config, destination, "Sivo test email",
                                          "Sivo is connected and ready. This is a test email from the app.",
                                          *clock, integrations::smtp_send_options(ProcessEnv::instance()));
    if (!sent) return {false, sent.error().message};
    return {true, "Test email sent to " + destination};
  };
  auto [ok, message] = co_await server::run_blocking_work(*deps.state, std::move(send));
  co_return outcome(ok, std::move(message));
}

}  // namespace sivo::api::conversation_tools
