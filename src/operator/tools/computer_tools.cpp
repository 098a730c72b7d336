#include "operator/tools/computer_tools.h"

#include <cmath>
#include <limits>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "desktop/open_app.h"
#include "desktop/pictures.h"
#include "desktop/screen_capture.h"
#include "desktop/window_evidence.h"
#include "http/percent_decode.h"
#include "operator/tools/app_control_map.h"
#include "operator/tools/shell_tools.h"
#include "screens/tool_output_caps.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

constexpr uint32_t kGrid = 1000;

std::string number_text(double v) {
  if (std::floor(v) == v && std::abs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  return json(v).dump();
}

int64_t round_saturating(double v) {
  const double r = std::round(v);
  if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

// Why a route's answer could not be read: the parser's reason for a body that is not JSON, else
// that it is no object (a tool adds its own members to the answer's object).
std::string unreadable_answer(const std::string& body, int status) {
  const Result<json> parsed = parse_json(body);
  if (!parsed) return parsed.error().message;
  return "the answer (status " + std::to_string(status) + ") is not a JSON object";
}

std::optional<json> parse_object(const std::string& body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The window evidence, with the control maps of earlier looks at the same application.
json remembered_evidence(const ComputerToolDeps& deps) {
  json evidence = desktop::build_desktop_app_control_map(deps.desktop, false);
  if (deps.memory != nullptr) remember_desktop_app_control_map(*deps.memory, evidence);
  return evidence;
}

// The control maps recalled for the application in front, handed to the model as a part of the
// result of their own. The evidence is long and its keys are sorted, so inside it the maps fall in
// the middle that the model's copy of a long result leaves out; at the top of the result they sort
// ahead of "screen_evidence" with only the reply's short fields before them. The evidence keeps its
// own copy for the callers that read it there.
void hand_known_control_maps(json& result) {
  const auto evidence = result.find("screen_evidence");
  if (evidence == result.end() || !evidence->is_object()) return;
  const auto control = evidence->find("app_control_evidence");
  if (control == evidence->end() || !control->is_object()) return;
  const auto maps = control->find("known_app_control_maps");
  if (maps != control->end() && maps->is_array() && !maps->empty()) result["known_app_control_maps"] = *maps;
}

// The window evidence with the screenshot reply's picture named in it.
json screen_evidence(const ComputerToolDeps& deps, const json& shot) {
  json evidence = remembered_evidence(deps);
  if (shot.contains("url") && shot["url"].is_string()) {
    evidence["image_url"] = shot["url"];
    evidence["caption"] = "Screen after action";
  }
  if (shot.contains("path") && shot["path"].is_string()) evidence["image_path"] = shot["path"];
  return evidence;
}

}  // namespace

bool is_computer_input_tool(std::string_view n) {
  return n == "computer_move" || n == "computer_click" || n == "computer_double_click" ||
         n == "computer_drag" || n == "computer_scroll" || n == "computer_type" || n == "computer_key" ||
         n == "computer_close_window";
}

bool is_computer_tool(std::string_view n) {
  return is_computer_input_tool(n) || n == "computer_clipboard_get" || n == "computer_clipboard_set" ||
         n == "computer_capture" || n == "computer_window" || n == "computer_wait" || n == "open_app";
}

bool is_desktop_acting_tool(std::string_view n) {
  return is_computer_input_tool(n) || n == "computer_clipboard_set" || n == "open_app";
}

json computer_input_payload(std::string_view tool, const json& args) {
  json p = json::object();
  const auto copy = [&](const char* key, bool integers_only) {
    const auto it = args.find(key);
    if (it == args.end()) return;
    if (integers_only && !it->is_number_integer()) return;
    p[key] = *it;
  };
  if (tool == "computer_move") {
    p["action"] = "move";
    copy("x", true), copy("y", true);
  } else if (tool == "computer_click" || tool == "computer_double_click") {
    p["action"] = tool == "computer_click" ? "click" : "double_click";
    copy("x", false), copy("y", false), copy("button", false);
    if (p.contains("button") && p["button"].is_number_integer() && p["button"].get<int64_t>() == 0)
      p["button"] = 1;
  } else if (tool == "computer_drag") {
    p["action"] = "drag";
    for (const char* k : {"from_x", "from_y", "to_x", "to_y"}) copy(k, true);
  } else if (tool == "computer_scroll") {
    p["action"] = "scroll";
    copy("amount", false), copy("direction", false);
  } else if (tool == "computer_type") {
    p["action"] = "type";
    const auto it = args.find("text");
    p["text"] = it != args.end() && it->is_string() ? it->get<std::string>() : "";
  } else if (tool == "computer_close_window") {
    p["action"] = "close_window";
    const auto it = args.find("window");
    if (it != args.end() && it->is_string()) p["window"] = *it;
    if (it != args.end() && it->is_number_integer() && it->get<int64_t>() > 0)
      p["window"] = std::to_string(it->get<int64_t>());
  } else if (tool == "computer_key") {
    p["action"] = "key";
    for (const char* k : {"keys", "key", "text"}) {
      const auto it = args.find(k);
      if (it != args.end() && it->is_string() && !it->get<std::string>().empty()) {
        p["keys"] = *it;
        break;
      }
    }
  }
  return p;
}

Result<PlacedPoint> place_point_on_screen(double x, double y, uint32_t w, uint32_t h, std::string_view model,
                                          const desktop::ClickSpace& click) {
  if (w == 0 || h == 0) return fail("the image has no size, so nothing can be converted against it");
  if (!std::isfinite(x) || !std::isfinite(y)) return fail("the model's coordinates were not numbers");
  const auto fits = [&](double px, double py) {
    return px >= -1 && px <= w + 1.0 && py >= -1 && py <= h + 1.0;
  };
  const bool grid_possible = x >= 0 && x <= kGrid && y >= 0 && y <= kGrid;
  const double gx = x * w / kGrid, gy = y * h / kGrid;
  const bool pixel_fits = fits(x, y);
  const bool grid_fits = grid_possible && fits(gx, gy);
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const std::string pixels_reason = "read as pixels of the " + size + " image: the 0-" +
                                    std::to_string(kGrid) + " grid reading would not fit inside it";
  PlacedPoint out;
  double px = x, py = y;
  if (pixel_fits && grid_fits) {
    out.reason =
        "both readings fit the " + size + " image and \"" + std::string(model) +
        "\" is not a family known to answer on the 0-" + std::to_string(kGrid) +
        " grid, so the numbers were taken as pixels - this one is a guess, and a wrong guess puts the click "
        "somewhere else on the screen";
    out.guess = true;
  } else if (pixel_fits) {
    out.reason = pixels_reason;
  } else if (grid_fits) {
    px = gx, py = gy;
    out.reason = "read on the 0-" + std::to_string(kGrid) + " grid and scaled to the " + size +
                 " image: as pixels it would fall outside the picture";
  } else {
    return fail("the model's box [" + number_text(x) + ", " + number_text(y) + ", " + number_text(x) + ", " +
                number_text(y) + "] is not a region of a " + size +
                " image read as pixels, and is not on the 0-" + std::to_string(kGrid) +
                " grid either, so it was not clicked");
  }
  if (click.measured()) {
    out.x = round_saturating(px * click.width / w);
    out.y = round_saturating(py * click.height / h);
    out.reason += "; then scaled from the " + size + " picture into the " + std::to_string(click.width) +
                  "x" + std::to_string(click.height) + " click space (" + click.source + ")";
  } else {
    out.x = round_saturating(px);
    out.y = round_saturating(py);
    out.reason +=
        "; the click coordinate space could not be measured on this machine, so the image pixel is being "
        "used as the "
        "click coordinate and may not be where the pointer lands";
  }
  return out;
}

std::string run_computer_input_tool(const ComputerToolDeps& deps, std::string_view tool, const json& args) {
  json payload = computer_input_payload(tool, args);
  std::vector<std::string> notes;
  if (const auto picture = deps.desktop.last_picture_size()) {
    const auto click = deps.desktop.measure_click_space();
    for (const auto& [kx, ky] :
         {std::pair{"x", "y"}, std::pair{"from_x", "from_y"}, std::pair{"to_x", "to_y"}}) {
      if (!payload.contains(kx) || !payload.contains(ky) || !payload[kx].is_number() ||
          !payload[ky].is_number())
        continue;
      const double x = payload[kx].get<double>(), y = payload[ky].get<double>();
      const auto placed = place_point_on_screen(x, y, picture->first, picture->second, "", click);
      if (!placed) {
        notes.push_back(std::string(kx) + "," + ky + " could not be placed: " + placed.error().message);
        continue;
      }
      payload[kx] = placed->x;
      payload[ky] = placed->y;
      if (static_cast<double>(placed->x) != x || static_cast<double>(placed->y) != y)
        notes.push_back(std::string(kx) + "," + ky + " " + number_text(x) + "," + number_text(y) +
                        " was read as " + std::to_string(placed->x) + "," + std::to_string(placed->y) +
                        " on this screen (" + placed->reason + ")");
      if (placed->guess) notes.push_back(placed->reason);
    }
  }
  const auto before = desktop::capture_screen_frame(deps.desktop, 320, 40);
  const auto sent = call_local_api(deps.api, "POST", "/system/input", payload, std::chrono::seconds(12));
  if (sent.transport_error) return "Computer input request failed: " + *sent.transport_error;
  auto reply = parse_object(sent.body);
  if (!reply) return "Computer input parse failed: " + unreadable_answer(sent.body, sent.status);
  json result = std::move(*reply);
  if (result.value("ok", false) == true) {
    std::this_thread::sleep_for(deps.settle);
    if (before) {
      if (const auto after = desktop::capture_screen_frame(deps.desktop, 320, 40)) {
        const bool changed = after->base64 != before->base64;
        result["input_changed_the_screen"] = changed;
        if (!changed) {
          const auto title = deps.desktop.run_x11("xdotool", {"getactivewindow", "getwindowname"});
          const std::string t = title && title->exit_code == 0 ? std::string(text::trim(title->out)) : "";
          result["note"] = t.empty() ? std::string(
                                           "The screen did not change after this input. Input goes to "
                                           "whichever window holds focus, and "
                                           "nothing appears to hold it right now. Bring the app you mean to "
                                           "drive to the front first "
                                           "(open_app, or click its window), then send the input again - do "
                                           "not repeat the same input "
                                           "unchanged.")
                                     : "The screen did not change after this input. Input goes to whichever "
                                       "window holds focus, and that "
                                       "is currently \"" +
                                           t +
                                           "\". If that is not the app you meant to drive, bring that app's "
                                           "window to the front first "
                                           "(open_app, or click its window) and then send the input again - "
                                           "do not repeat the same input "
                                           "unchanged.";
        }
      }
    }
    const auto shot =
        call_local_api(deps.api, "GET", "/system/screenshot", std::nullopt, std::chrono::seconds(15));
    if (!shot.transport_error) {
      if (const auto object = parse_object(shot.body))
        result["screen_evidence"] = screen_evidence(deps, *object);
      hand_known_control_maps(result);
    }
  }
  if (!notes.empty()) {
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
    result["coordinates_were_converted"] = joined;
  }
  return pretty(result);
}

std::string run_clipboard_tool(const ComputerToolDeps& deps, std::string_view tool, const json& args) {
  json payload = {{"action", tool == "computer_clipboard_set" ? "set" : "get"}};
  if (tool == "computer_clipboard_set") {
    const auto it = args.find("text");
    if (it != args.end() && it->is_string() && !it->get<std::string>().empty()) payload["text"] = *it;
  }
  const auto sent = call_local_api(deps.api, "POST", "/system/clipboard", payload, std::chrono::seconds(12));
  if (sent.transport_error) return "Clipboard request failed: " + *sent.transport_error;
  const auto reply = parse_object(sent.body);
  if (!reply) return "Clipboard parse failed: " + unreadable_answer(sent.body, sent.status);
  return pretty(*reply);
}

std::string run_computer_capture_tool(const ComputerToolDeps& deps, const json& args) {
  std::string query;
  for (const char* key : {"output_path", "url"}) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string() || text::trim(it->get<std::string>()).empty()) continue;
    query += (query.empty() ? "?" : "&") + std::string(key) + "=" +
             http::percent_encode_component(it->get<std::string>());
  }
  const auto sent =
      call_local_api(deps.api, "GET", "/system/screenshot" + query, std::nullopt, std::chrono::seconds(20));
  if (sent.transport_error) return "Computer capture request failed: " + *sent.transport_error;
  auto reply = parse_object(sent.body);
  if (!reply)
    return "Computer capture parse failed: the answer (status " + std::to_string(sent.status) +
           ") is not a JSON object";
  json result = std::move(*reply);
  const bool url_given = query.find("url=") != std::string::npos;
  if (url_given || result.value("ok", false) != true) return pretty(result);
  result["screen_evidence"] = remembered_evidence(deps);
  hand_known_control_maps(result);
  for (const char* key : {"path", "output_path", "file", "local_path", "screenshot"}) {
    const auto it = result.find(key);
    if (it == result.end() || !it->is_string()) continue;
    if (const auto size = desktop::image_dimensions(it->get<std::string>());
        size && size->first > 0 && size->second > 0)
      deps.desktop.set_last_picture_size(size->first, size->second);
    break;
  }
  return pretty(result);
}

std::string run_computer_wait(const json& args, Clock* clock, const RunContext* run) {
  const auto it = args.find("ms");
  const int64_t ms = it != args.end() && it->is_number_integer() && it->get<int64_t>() >= 0
                         ? std::clamp<int64_t>(it->get<int64_t>(), 50, 10000)
                         : 600;
  if (clock && run) {
    if (!sleep_unless_cancelled(*clock, *run, std::chrono::milliseconds(ms)))
      return "Operator cancelled by user during computer_wait.";
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return "Waited " + std::to_string(ms) + "ms";
}

std::string run_computer_tool(const ComputerToolDeps& deps, std::string_view tool, const json& args) {
  if (is_computer_input_tool(tool)) return run_computer_input_tool(deps, tool, args);
  if (tool == "computer_clipboard_get" || tool == "computer_clipboard_set")
    return run_clipboard_tool(deps, tool, args);
  if (tool == "computer_capture") return run_computer_capture_tool(deps, args);
  if (tool == "computer_window") {
    const auto sent =
        call_local_api(deps.api, "GET", "/api/computer/window", std::nullopt, std::chrono::seconds(45));
    if (sent.transport_error) return "Computer window request failed: " + *sent.transport_error;
    const Result<json> reply = parse_json(sent.body);
    if (!reply) return "Computer window parse failed: " + reply.error().message;
    return screens::truncate_tool_output(pretty(*reply), false);
  }
  if (tool == "computer_wait") return run_computer_wait(args, deps.clock, deps.run);
  if (tool == "open_app") {
    const auto it = args.find("name");
    const std::string name = it != args.end() && it->is_string() ? it->get<std::string>() : "";
    return desktop::run_open_app_tool(deps.desktop, name, desktop::open_app_waits(ProcessEnv::instance()));
  }
  return "Error: " + std::string(tool) + " is not a desktop tool";
}

}  // namespace sivo::operator_
