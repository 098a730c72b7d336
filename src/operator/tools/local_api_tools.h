// The operator tools that act on the system itself through its own HTTP API on 127.0.0.1, so a
// tool and the web UI change things the same way: calendar_create_event schedules a one-time task,
// open_editor opens a file in the person's code editor, provider_add saves a model provider. Each
// sends one request with the run account's operator bearer and words the tool's answer; no answer
// repeats a provider key.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "operator/tools/local_api.h"

namespace sivo::operator_ {

// POST /api/tasks {"name", "schedule": "once:<start>", "task_prompt"} (10 s). The answer is the
// route's JSON, whatever its status, pretty-printed and cut to the tool output cap.
std::string run_calendar_create_event_tool(const LocalApi& api, std::string_view title,
                                           std::string_view description, std::string_view start,
                                           uint32_t duration_min);

// POST /api/editor/open {"path", "line", "column"} (8 s): "Opened <target> in <editor>", or the
// route's "detail", or "Editor open failed".
std::string run_open_editor_tool(const LocalApi& api, std::string_view path, uint64_t line, uint64_t column);

// One of the node's JSON routes as the run's account asks it, within `limit`:
// the answer as indented JSON, or "<what> request failed: ...", "<what> parse failed: ...", or a
// plain refusal when the route is the owner's and the run acts for another account.
std::string run_json_route_tool(const LocalApi& api, const char* method, const std::string& path,
                                const std::optional<nlohmann::json>& body, std::string_view what,
                                std::chrono::seconds limit = std::chrono::seconds(8));

// The tools one route of the node's own API answers as it stands: calendar_get (GET /api/calendar),
// domain_status (GET /settings/domain), telegram_status and whatsapp_status (GET
// /api/integrations/<gateway>/status), 10 s each; cloudflare_tunnel_start and
// cloudflare_tunnel_stop (POST /settings/domain/tunnel/start and /stop, the owner's, 15 s each);
// and calendar_delete_event (DELETE /api/tasks/<id>, 10 s, `id` a JSON integer of at least 1). The
// answer is run_json_route_tool's.
bool is_node_route_tool(std::string_view name);
// None when `name` is not one of them.
std::optional<std::string> run_node_route_tool(const LocalApi& api, std::string_view name,
                                               const nlohmann::json& args);

// POST /api/providers (30 s) with the provider enabled; the name defaults to the id and the type
// to "openai-compat". "provider_add: saved provider <id>; has_key=true; api_key=****" or the
// error as the route gave it.
std::string run_provider_add_tool(const LocalApi& api, std::string_view id, std::string_view name,
                                  std::string_view api_url, std::string_view api_key,
                                  std::string_view provider_type);

}  // namespace sivo::operator_
