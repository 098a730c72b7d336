#include "api/computer/routes.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/node_actions.h"
#include "api/common/route_rows.h"
#include "core/json.h"
#include "core/public_fetch.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "core/whole_file.h"
#include "db/database.h"
#include "desktop/desktop_clipboard.h"
#include "desktop/desktop_input.h"
#include "desktop/key_names.h"
#include "desktop/node_desktop.h"
#include "desktop/open_app.h"
#include "desktop/picture_output.h"
#include "desktop/screen_capture.h"
#include "desktop/window_inspection.h"
#include "http/query_params.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"

namespace sivo::api::computer {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::json;
using server::AppState;
using server::RouteAccess;
using server::RouteRuns;

// Runs a body-taking action on the blocking pool.
template <class F>
awaitable<http::Response> with_body(http::Request& request, AppState& state, F fn) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  json body = std::get<json>(std::move(parsed));
  if (!body.is_object()) body = json::object();
  co_return co_await server::run_blocking_work(state, [&] { return common::json_answer(fn(body)); });
}

awaitable<http::Response> post_input(http::Request& request, AppState& state) {
  return with_body(request, state, [&state](const json& body) {
    auto action = desktop::parse_input_action(body);
    if (!action)
      return json{
          {"action", desktop::resolved_input_action(body)}, {"error", action.error().message}, {"ok", false}};
    common::audit_owner_action(state, "system_input", desktop::input_audit_summary(*action));
    return desktop::run_input_action(desktop::node_desktop(state), *action);
  });
}

// The pointer route: "move" or "click" with a named button.
awaitable<http::Response> post_mouse(http::Request& request, AppState& state) {
  return with_body(request, state, [&state](const json& body) {
    const std::string action = common::string_member(body, "action").value_or("click");
    json input = body;
    input["action"] = action;
    if (action != "move" && action != "click")
      return json{{"action", action}, {"error", "unknown computer mouse action: " + action}, {"ok", false}};
    // The point is judged before the button: a click with half a point is told so first.
    bool bad_button = false;
    if (action == "click" && body.contains("button")) {
      const auto b = common::string_member(body, "button");
      bad_button = !b || (*b != "left" && *b != "middle" && *b != "right");
      if (bad_button)
        input.erase("button");
      else
        input["button"] = *b == "left" ? 1 : *b == "middle" ? 2 : 3;
    }
    auto parsed = desktop::parse_input_action(input);
    if (!parsed) return json{{"action", action}, {"error", parsed.error().message}, {"ok", false}};
    if (bad_button)
      return json{{"action", action}, {"error", "button must be left, middle, or right"}, {"ok", false}};
    // The pointer speaks 32-bit coordinates: the low 32 bits of a larger value, sign-extended,
    // are what reaches xdotool and what the answer reports.
    for (auto* c : {&parsed->x, &parsed->y})
      if (*c) **c = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(**c)));
    common::audit_owner_action(state, "computer_mouse", desktop::input_audit_summary(*parsed));
    json done = desktop::run_input_action(desktop::node_desktop(state), *parsed);
    if (!done.value("ok", false))
      return json{{"error", done.value("error", done.value("stderr", ""))}, {"ok", false}};
    if (action == "move") return json{{"action", "move"}, {"ok", true}, {"x", *parsed->x}, {"y", *parsed->y}};
    return json{{"action", "click"},
                {"button", common::string_member(body, "button").value_or("left")},
                {"ok", true},
                {"x", parsed->x ? json(*parsed->x) : json(nullptr)},
                {"y", parsed->y ? json(*parsed->y) : json(nullptr)}};
  });
}

awaitable<http::Response> post_type(http::Request& request, AppState& state) {
  return with_body(request, state, [&state](const json& body) {
    const std::string text = common::string_member(body, "text").value_or("");
    if (text::trim(text).empty())
      return json{{"error",
                   "text is required - pass the characters to type, e.g. {\"text\": \"19 * 7\"}. The "
                   "keystrokes go to "
                   "whichever window has focus."},
                  {"ok", false}};
    desktop::InputAction action;
    action.action = "type";
    action.text = text;
    common::audit_owner_action(state, "computer_type", desktop::input_audit_summary(action));
    auto& desk = desktop::node_desktop(state);
    desktop::ensure_input_focus(desk, desktop::open_app_waits(ProcessEnv::instance()));
    json done = desktop::send_keystrokes(desk, action);
    if (!done.value("ok", false))
      return json{{"error", done.value("error", "")}, {"ok", false}};
    return json{{"ok", true}, {"typed", text.size()}};
  });
}

awaitable<http::Response> post_key(http::Request& request, AppState& state) {
  return with_body(request, state, [&state](const json& body) {
    const std::string key =
        common::string_member(body, "key").value_or(common::string_member(body, "keys").value_or(""));
    if (text::trim(key).empty())
      return json{{"error",
                   "key is required - pass one key or a shortcut, e.g. {\"key\": \"Return\"} or {\"key\": "
                   "\"ctrl+s\"}. "
                   "It goes to whichever window has focus."},
                  {"ok", false}};
    auto keys = desktop::parse_key_combination(key);
    if (!keys) return json{{"error", keys.error().message}, {"ok", false}};
    desktop::InputAction action;
    action.action = "key";
    action.keysyms = std::move(*keys);
    common::audit_owner_action(state, "computer_key", desktop::input_audit_summary(action));
    auto& desk = desktop::node_desktop(state);
    desktop::ensure_input_focus(desk, desktop::open_app_waits(ProcessEnv::instance()));
    json done = desktop::send_keystrokes(desk, action);
    if (!done.value("ok", false))
      return json{{"error", done.value("error", "")}, {"ok", false}};
    return json{{"key", key}, {"ok", true}};
  });
}

struct ScreenshotRequest {
  std::string url;
  std::string output_path;
  std::optional<uint32_t> width, height;
};

json take_requested_screenshot(AppState& state, const ScreenshotRequest& req) {
  const Env& env = ProcessEnv::instance();
  auto& desk = desktop::node_desktop(state);
  const fs::path uploads = uploads_dir(media_folder_roots(env));
  std::error_code ec;
  fs::create_directories(uploads, ec);
  const std::string output(text::trim(req.output_path));
  fs::path target;
  std::string filename;
  if (output.empty()) {
    filename = "screenshot_" + server::auth::uuid_v4() + ".png";
    target = uploads / filename;
  } else {
    auto resolved = desktop::resolve_picture_output(output, env, uploads, common::node_data_dir(state));
    if (!resolved) return json{{"error", resolved.error().message}, {"ok", false}};
    target = *resolved;
    filename = target.filename().string();
    if (filename.empty()) filename = "screenshot.png";
    fs::create_directories(target.parent_path(), ec);
  }
  const std::string url(text::trim(req.url));
  const fs::path raw = desktop::private_picture_path(desk, "sivo-shot");
  if (!url.empty()) {
    const auto screened = validate_public_http_url(url, OutboundPolicy{});
    if (!screened) return json{{"error", "browser target blocked: " + screened.error()}, {"ok", false}};
    const std::string pin = screened->host_is_literal ? "" : screened->host + " " + screened->address.text();
    const auto done = desktop::capture_web_page(desk, screened->url, pin, raw,
                                                std::max<uint32_t>(320, req.width.value_or(1440)),
                                                std::max<uint32_t>(320, req.height.value_or(900)));
    if (!done) return json{{"error", done.error().message}, {"ok", false}};
  } else if (auto captured = desktop::capture_desktop_screenshot(desk, raw); !captured) {
    return json{{"error", captured.error().message}, {"ok", false}};
  }
  const auto bytes = read_whole_file(raw);
  fs::remove(raw, ec);
  if (!bytes) return json{{"error", "Screenshot failed: the capture left no file"}, {"ok", false}};
  if (auto written = desktop::write_new_private_file(target, *bytes); !written)
    return json{{"error", written.error().message}, {"ok", false}};
  common::audit_owner_action(state, "system_screenshot",
                             (url.empty() ? "screen into " : "web page into ") + filename);
  return json{{"filename", filename},
              {"mode", url.empty() ? "screen" : "web"},
              {"ok", true},
              {"path", target.string()},
              {"url", output.empty() ? json(std::string(kUploadsUrlPrefix) + filename) : json(nullptr)}};
}

std::optional<uint32_t> query_u32(const http::QueryParams& q, std::string_view name) {
  const auto v = q.get_int(name);
  if (!v || *v < 0 || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

awaitable<http::Response> get_screenshot(http::Request& request, AppState& state) {
  const http::QueryParams q(request.query);
  ScreenshotRequest req{q.get("url").value_or(""), q.get("output_path").value_or(""), query_u32(q, "width"),
                        query_u32(q, "height")};
  co_return co_await server::run_blocking_work(
      state, [&] { return common::json_answer(take_requested_screenshot(state, req)); });
}

awaitable<http::Response> post_screenshot(http::Request& request, AppState& state) {
  return with_body(request, state, [&state](const json& body) {
    ScreenshotRequest req{common::string_member(body, "url").value_or(""),
                          common::string_member(body, "output_path").value_or("")};
    for (auto [key, slot] : {std::pair{"width", &req.width}, std::pair{"height", &req.height}}) {
      const auto it = body.find(key);
      if (it != body.end() && it->is_number_unsigned()) *slot = static_cast<uint32_t>(it->get<uint64_t>());
      if (it != body.end() && it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() >= 0)
        *slot = static_cast<uint32_t>(it->get<int64_t>());
    }
    return take_requested_screenshot(state, req);
  });
}

awaitable<http::Response> get_frame(http::Request& request, AppState& state) {
  const http::QueryParams q(request.query);
  const uint32_t width = query_u32(q, "width").value_or(1100);
  auto quality = query_u32(q, "quality");
  if (quality && *quality > 255) quality.reset();
  const uint32_t q_value = quality.value_or(70);
  co_return co_await server::run_blocking_work(state, [&] {
    const auto frame = desktop::capture_screen_frame(desktop::node_desktop(state), width, q_value);
    if (!frame) return common::json_answer(json{{"error", frame.error().message}, {"ok", false}});
    return common::json_answer(json{{"h", frame->height},
                                    {"image", frame->base64},
                                    {"image_b64", frame->base64},
                                    {"ok", true},
                                    {"w", frame->width}});
  });
}

awaitable<http::Response> get_window(http::Request&, AppState& state) {
  co_return co_await server::run_blocking_work(state, [&] {
    return common::json_answer(
        desktop::inspect_desktop_windows(desktop::node_desktop(state), ProcessEnv::instance()));
  });
}

awaitable<http::Response> get_screen_windows(http::Request&, AppState&) {
  co_return common::json_answer(
      json{{"nodes", json::array()},
           {"note", "window listing is not implemented for this platform yet - frames still work"},
           {"ok", true}});
}

awaitable<http::Response> post_clipboard(http::Request& request, AppState& state) {
  return with_body(request, state, [&state](const json& body) {
    const bool set = common::string_member(body, "action").value_or("get") == "set";
    auto& desk = desktop::node_desktop(state);
    if (!set) {
      common::audit_owner_action(state, "system_clipboard", "get");
      return desktop::read_clipboard(desk);
    }
    const std::string text = common::string_member(body, "text").value_or("");
    common::audit_owner_action(state, "system_clipboard",
                               "set (" + std::to_string(text::char_count(text)) + " characters)");
    return desktop::write_clipboard(desk, text);
  });
}

}  // namespace

server::RouteTable routes() {
  const common::PlainRow rows[] = {
      {"POST", "/system/input", post_input},
      {"POST", "/api/computer/mouse", post_mouse},
      {"POST", "/api/computer/type", post_type},
      {"POST", "/api/computer/key", post_key},
      {"GET", "/system/screenshot", get_screenshot},
      {"GET", "/api/computer/screenshot", get_screenshot},
      {"POST", "/api/computer/screenshot", post_screenshot},
      {"GET", "/api/screen/frame", get_frame},
      {"GET", "/api/screen/windows", get_screen_windows},
      {"GET", "/api/computer/window", get_window},
      {"POST", "/system/clipboard", post_clipboard},
  };
  return common::rows_with_access(RouteAccess::owner, rows);
}

}  // namespace sivo::api::computer
