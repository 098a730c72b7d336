#include "operator/tools/local_api_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "screens/tool_output_caps.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;
using std::chrono::seconds;

std::string string_member_or(const json& object, const char* key, std::string_view fallback) {
  const auto it = object.is_object() ? object.find(key) : object.end();
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

struct NodeRouteTool {
  std::string_view name;
  const char* method;
  const char* path;
  std::string_view what;  // how its failures name it
  seconds limit;
};

// The tunnel's routes wait for the tunnel program to print its public address (or to be reaped),
// so they get longer than the reads.
constexpr NodeRouteTool kNodeRouteTools[] = {
    {"calendar_get", "GET", "/api/calendar", "Calendar", seconds(10)},
    {"domain_status", "GET", "/settings/domain", "Domain status", seconds(10)},
    {"cloudflare_tunnel_start", "POST", "/settings/domain/tunnel/start", "Tunnel start", seconds(15)},
    {"cloudflare_tunnel_stop", "POST", "/settings/domain/tunnel/stop", "Tunnel stop", seconds(15)},
    {"telegram_status", "GET", "/api/integrations/telegram/status", "Telegram status", seconds(10)},
    {"whatsapp_status", "GET", "/api/integrations/whatsapp/status", "WhatsApp status", seconds(10)},
};

// A JSON integer of at least 1.
std::optional<uint64_t> positive_id(const json& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() >= 1) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 1) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

}  // namespace

bool is_node_route_tool(std::string_view name) {
  return name == "calendar_delete_event" ||
         std::ranges::any_of(kNodeRouteTools, [&](const NodeRouteTool& t) { return t.name == name; });
}

std::optional<std::string> run_node_route_tool(const LocalApi& api, std::string_view name, const json& args) {
  if (name == "calendar_delete_event") {
    const std::optional<uint64_t> id = positive_id(args, "id");
    if (!id) return "Error: id is required for calendar_delete_event";
    return run_json_route_tool(api, "DELETE", "/api/tasks/" + std::to_string(*id), std::nullopt,
                               "Calendar delete", seconds(10));
  }
  for (const NodeRouteTool& tool : kNodeRouteTools)
    if (tool.name == name)
      return run_json_route_tool(api, tool.method, tool.path, std::nullopt, tool.what, tool.limit);
  return std::nullopt;
}

std::string run_calendar_create_event_tool(const LocalApi& api, std::string_view title,
                                           std::string_view description, std::string_view start,
                                           uint32_t duration_min) {
  std::string name(text::trim(title));
  if (name.empty()) name = "Calendar event";
  std::string prompt(text::trim(description));
  if (prompt.empty()) prompt = "Calendar event: " + name;
  prompt += "\n\n[calendar]\nstart=" + std::string(start) + "\nduration_min=" + std::to_string(duration_min);
  const json body = {{"name", name}, {"schedule", "once:" + std::string(start)}, {"task_prompt", prompt}};
  const auto answer = call_local_api(api, "POST", "/api/tasks", body, seconds(10));
  if (answer.transport_error) return "Calendar create request failed: " + *answer.transport_error;
  const auto parsed = parse_json(answer.body);
  if (!parsed) return "Calendar create parse failed: " + parsed.error().message;
  return screens::truncate_tool_output(parsed->dump(2, ' ', false, json::error_handler_t::replace), false);
}

std::string run_open_editor_tool(const LocalApi& api, std::string_view path, uint64_t line, uint64_t column) {
  if (text::trim(path).empty()) return "Error: path is required";
  const json body = {{"path", std::string(path)}, {"line", line}, {"column", column}};
  const auto answer = call_local_api(api, "POST", "/api/editor/open", body, seconds(8));
  if (answer.transport_error) return "Editor request failed: " + *answer.transport_error;
  // The desktop editors are the device owner's: a run of another account is refused by the route.
  if (answer.status == 401 || answer.status == 403)
    return "Error: opening an editor refused: the desktop editors of this device are its owner's, and "
           "this run acts for another account (HTTP " +
           std::to_string(answer.status) + ")";
  const auto parsed = parse_json(answer.body);
  if (!parsed) return "Editor response parse failed: " + parsed.error().message;
  const json& reply = *parsed;
  if (reply.is_object() && reply.value("ok", json()) == true) {
    return "Opened " + string_member_or(reply, "target", path) + " in " +
           string_member_or(reply, "editor", "editor");
  }
  return string_member_or(reply, "detail", "Editor open failed");
}

std::string run_json_route_tool(const LocalApi& api, const char* method, const std::string& path,
                                const std::optional<json>& body, std::string_view what, seconds limit) {
  const auto answer = call_local_api(api, method, path, body, limit);
  if (answer.transport_error) return fmt::format("{} request failed: {}", what, *answer.transport_error);
  // An owner's route refuses a run of another account: said plainly, not as a sign-in answer.
  if (answer.status == 401 || answer.status == 403)
    return fmt::format(
        "Error: {} refused: the route is this device's owner's, and this run acts for another "
        "account (HTTP {})",
        text::ascii_lower(what), answer.status);
  const auto parsed = parse_json(answer.body);
  if (!parsed) return fmt::format("{} parse failed: {}", what, parsed.error().message);
  return screens::truncate_tool_output(parsed->dump(2, ' ', false, json::error_handler_t::replace), false);
}

std::string run_provider_add_tool(const LocalApi& api, std::string_view id, std::string_view name,
                                  std::string_view api_url, std::string_view api_key,
                                  std::string_view provider_type) {
  const std::string trimmed_id(text::trim(id));
  const std::string trimmed_name(text::trim(name));
  const std::string trimmed_type(text::trim(provider_type));
  const json body = {{"id", trimmed_id},
                     {"name", trimmed_name.empty() ? trimmed_id : trimmed_name},
                     {"api_url", std::string(text::trim(api_url))},
                     {"api_key", std::string(api_key)},
                     {"provider_type", trimmed_type.empty() ? std::string("openai-compat") : trimmed_type},
                     {"enabled", true}};
  const auto answer = call_local_api(api, "POST", "/api/providers", body, seconds(30));
  const std::string failed = "Error adding provider " + trimmed_id + ": ";
  if (answer.transport_error) return failed + *answer.transport_error;
  if (!answer.ok()) {
    return failed + "HTTP " + std::to_string(answer.status) + ": " +
           text::utf8_prefix_chars(answer.body, 500);
  }
  const auto parsed = parse_json(answer.body);
  if (parsed && parsed->is_object() && parsed->contains("error")) {
    const json& error = (*parsed)["error"];
    return failed + (error.is_string() ? error.get<std::string>() : std::string("unknown error"));
  }
  return "provider_add: saved provider " + trimmed_id + "; has_key=true; api_key=****";
}

}  // namespace sivo::operator_
