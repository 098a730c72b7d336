#include "desktop/desktop_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/json_member.h"
#include "core/log.h"
#include "core/text.h"
#include "desktop/key_names.h"

namespace sivo::desktop {

using nlohmann::json;

namespace {

// A JSON number without fraction or exponent that fits a signed 64-bit integer.
std::optional<int64_t> integer_field(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return std::nullopt;
    return it->get<int64_t>();
  }
  return std::nullopt;
}

std::optional<uint64_t> unsigned_field(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

// The pointer rule of the click and scroll actions.
std::optional<std::string> pointer_refusal(const json& body, const std::string& action) {
  const bool has_x = body.contains("x"), has_y = body.contains("y");
  if (has_x != has_y) return "x and y must be provided together for desktop " + action + " input";
  if (has_x && (!integer_field(body, "x") || !integer_field(body, "y")))
    return "x and y must be integer coordinates for desktop " + action + " input";
  return std::nullopt;
}

// The window geometry from `xdotool getwindowgeometry --shell`.
struct Box {
  int64_t x = 0, y = 0, w = 0, h = 0;
};
std::optional<Box> window_box(DesktopControl& desktop, const std::string& id) {
  const auto run = desktop.run_x11("xdotool", {"getwindowgeometry", "--shell", id});
  if (!run || run->exit_code != 0) return std::nullopt;
  Box b;
  int found = 0;
  for (const auto line : text::split_lines(run->out)) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = text::trim(line.substr(0, eq));
    const auto value = text::trim(line.substr(eq + 1));
    int64_t v = 0;
    if (std::from_chars(value.data(), value.data() + value.size(), v).ec != std::errc()) continue;
    if (key == "X") b.x = v, ++found;
    if (key == "Y") b.y = v, ++found;
    if (key == "WIDTH") b.w = v, ++found;
    if (key == "HEIGHT") b.h = v, ++found;
  }
  if (found < 4) return std::nullopt;
  return b;
}

}  // namespace

std::optional<uint64_t> parse_window_id(std::string_view text) {
  text = text::trim(text);
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2), base = 16;
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, base);
  if (ec != std::errc() || end != text.data() + text.size() || id == 0) return std::nullopt;
  return id;
}

std::string resolved_input_action(const json& body) {
  const auto it = body.find("action");
  return it != body.end() && it->is_string() ? it->get<std::string>() : "type";
}

Result<InputAction> parse_input_action(const json& body) {
  InputAction a;
  a.action = resolved_input_action(body);
  a.x = integer_field(body, "x");
  a.y = integer_field(body, "y");
  if (!a.x || !a.y) a.x.reset(), a.y.reset();
  const std::string& action = a.action;
  if (action == "type") {
    a.text = text_member(body, "text").value_or("");
    if (text::trim(a.text).empty()) return fail("text is required for desktop type input");
  } else if (action == "key") {
    const std::string keys = text_member(body, "keys").value_or(text_member(body, "text").value_or(""));
    if (text::trim(keys).empty()) return fail("keys is required for desktop key input");
    auto parsed = parse_key_combination(keys);
    if (!parsed) return fail(parsed.error().message);
    a.keysyms = std::move(*parsed);
  } else if (action == "click" || action == "double_click" || action == "right_click") {
    if (auto refused = pointer_refusal(body, action)) return fail(*refused);
    if (action != "right_click" && body.contains("button")) {
      const auto button = unsigned_field(body, "button");
      if (!button || *button > 7) return fail("button must be an integer between 0 and 7");
      a.button = *button == 0 ? 1 : *button;
    }
    if (action == "right_click") a.button = 3;
  } else if (action == "move") {
    if (!a.x || !a.y) return fail("x and y are required for desktop move input");
  } else if (action == "drag") {
    int64_t* slots[] = {&a.from_x, &a.from_y, &a.to_x, &a.to_y};
    const char* names[] = {"from_x", "from_y", "to_x", "to_y"};
    for (int i = 0; i < 4; ++i) {
      const auto v = integer_field(body, names[i]);
      if (!v) return fail(std::string(names[i]) + " is required for desktop drag input");
      *slots[i] = *v;
    }
  } else if (action == "scroll") {
    if (auto refused = pointer_refusal(body, action)) return fail(*refused);
    if (body.contains("amount")) {
      const auto amount = unsigned_field(body, "amount");
      if (!amount || *amount < 1 || *amount > 30)
        return fail("amount must be between 1 and 30 for desktop scroll input");
      a.amount = *amount;
    }
    // A direction that is not a string counts as absent, like every other field of another kind.
    a.direction = text_member(body, "direction").value_or("down");
    if (a.direction != "up" && a.direction != "down" && a.direction != "left" && a.direction != "right")
      return fail("direction must be up, down, left, or right for desktop scroll input");
  } else if (action == "close_window") {
    const auto id = parse_window_id(text_member(body, "window").value_or(""));
    if (!id) return fail("window must be an X window id such as 0x2c00007 for desktop close_window input");
    a.window = fmt::format("{:#x}", *id);
  } else {
    return fail("The machine could not be driven: Unknown input action: " + action);
  }
  return a;
}

std::vector<std::string> xdotool_input_args(const InputAction& a, const std::optional<std::string>& window) {
  std::vector<std::string> args;
  const auto pre_move = [&] {
    if (a.x && a.y) args.insert(args.end(), {"mousemove", std::to_string(*a.x), std::to_string(*a.y)});
  };
  if (a.action == "type" || a.action == "key") {
    args.push_back(a.action);
    if (window) args.insert(args.end(), {"--window", *window});
    // A modifier held on the keyboard is released while the text is typed, or a held Shift would
    // type every letter in capitals.
    if (a.action == "type") args.insert(args.end(), {"--clearmodifiers", "--delay", "8", "--file", "-"});
    else args.insert(args.end(), {"--clearmodifiers", xdotool_key_chord(a.keysyms)});
    return args;
  }
  if (a.action == "click") {
    pre_move();
    args.insert(args.end(), {"click", std::to_string(a.button)});
  } else if (a.action == "double_click") {
    pre_move();
    args.insert(args.end(), {"click", "--repeat", "2", "--delay", "120", std::to_string(a.button)});
  } else if (a.action == "right_click") {
    pre_move();
    args.insert(args.end(), {"click", "3"});
  } else if (a.action == "move") {
    pre_move();
  } else if (a.action == "drag") {
    args = {"mousemove", std::to_string(a.from_x), std::to_string(a.from_y), "mousedown", "1", "mousemove",
            "--sync",    std::to_string(a.to_x),   std::to_string(a.to_y),   "mouseup",   "1"};
  } else if (a.action == "scroll") {
    pre_move();
    const char* wheel = a.direction == "up"      ? "4"
                        : a.direction == "left"  ? "6"
                        : a.direction == "right" ? "7"
                                                 : "5";
    args.insert(args.end(), {"click", "--repeat", std::to_string(a.amount), wheel});
  }
  return args;
}

std::vector<std::pair<int64_t, int64_t>> input_target_points(const InputAction& a) {
  if (a.action == "drag") return {{a.from_x, a.from_y}, {a.to_x, a.to_y}};
  if (a.x && a.y && a.action != "type" && a.action != "key") return {{*a.x, *a.y}};
  return {};
}

std::optional<std::string> own_window_refusal(DesktopControl& desktop, const InputAction& a) {
  const std::string pid = std::to_string(desktop.settings().own_pid);
  const auto ours = desktop.run_x11("xdotool", {"search", "--onlyvisible", "--pid", pid});
  if (!ours || ours->exit_code != 0) return std::nullopt;  // no window of ours is shown
  std::vector<std::string> ids;
  for (const auto line : text::split_lines(ours->out)) {
    if (!text::trim(line).empty()) ids.emplace_back(text::trim(line));
  }
  if (ids.empty()) return std::nullopt;
  const auto focused = desktop.run_x11("xdotool", {"getactivewindow"});
  const std::string active = focused && focused->exit_code == 0 ? std::string(text::trim(focused->out)) : "";
  if (a.action == "close_window") {
    const auto target = parse_window_id(a.window);
    for (const auto& id : ids)
      if (parse_window_id(id) == target)
        return "The window was not closed: it is Sivo's own window, and the operator does not close its own "
               "approvals.";
    return std::nullopt;
  }
  const bool keyboard = a.action == "type" || a.action == "key";
  if (keyboard && !active.empty() && std::find(ids.begin(), ids.end(), active) != ids.end())
    return "The input was not sent: the focused window is Sivo's own window, and the operator does not type "
           "into "
           "its own approvals. Bring the app you mean to drive to the front first.";
  auto points = input_target_points(a);
  if (points.empty() && !keyboard) {
    // A click or a scroll where the pointer already is.
    const auto at = desktop.run_x11("xdotool", {"getmouselocation", "--shell"});
    if (at && at->exit_code == 0) {
      int64_t px = 0, py = 0;
      int found = 0;
      for (const auto line : text::split_lines(at->out)) {
        const auto t = text::trim(line);
        const auto rest = t.substr(std::min<size_t>(2, t.size()));
        int64_t v = 0;
        if (std::from_chars(rest.data(), rest.data() + rest.size(), v).ec != std::errc()) continue;
        if (t.starts_with("X=")) px = v, ++found;
        if (t.starts_with("Y=")) py = v, ++found;
      }
      if (found == 2) points.emplace_back(px, py);
    }
  }
  for (const auto& [px, py] : points) {
    for (const auto& id : ids) {
      const auto box = window_box(desktop, id);
      if (box && px >= box->x && py >= box->y && px < box->x + box->w && py < box->y + box->h)
        return "The input was not sent: the point " + std::to_string(px) + "," + std::to_string(py) +
               " lies on Sivo's own window, and the operator does not click its own approvals.";
    }
  }
  return std::nullopt;
}

namespace {

// One run of the action's program: xdotool (text typed from its standard input, within the typing
// limit), or wmctrl for "close_window". The error means it could not be started.
Result<ProcessOutcome> run_input_program(DesktopControl& desktop, const InputAction& a,
                                         const std::optional<std::string>& window) {
  if (a.action == "close_window") return desktop.run_x11("wmctrl", {"-i", "-c", a.window});
  std::optional<std::string> stdin_text;
  auto limit = desktop.settings().probe_limit;
  if (a.action == "type") {
    stdin_text = a.text;
    limit = desktop.settings().typing_base_limit +
            std::chrono::milliseconds(12) * static_cast<int64_t>(text::char_count(a.text));
  }
  return desktop.run_x11("xdotool", xdotool_input_args(a, window), stdin_text, limit);
}

json not_driven(const InputAction& a, const std::string& why) {
  return json{{"action", a.action}, {"error", "The machine could not be driven: " + why}, {"ok", false}};
}

}  // namespace

json run_input_action(DesktopControl& desktop, const InputAction& a, const std::optional<std::string>& window) {
  if (auto refused = own_window_refusal(desktop, a))
    return json{{"action", a.action}, {"error", *refused}, {"ok", false}};
  const bool closing = a.action == "close_window";
  const auto run = run_input_program(desktop, a, window);
  if (!run) return not_driven(a, run.error().message);
  if (run->timed_out) return not_driven(a, fmt::format("{} timed out", closing ? "wmctrl" : "xdotool"));
  const std::string out(text::trim(text::lossy_utf8(run->out)));
  const std::string err(text::trim(text::lossy_utf8(run->err)));
  return json{{"action", a.action}, {"ok", run->exit_code == 0}, {"stderr", err}, {"stdout", out}};
}

json send_keystrokes(DesktopControl& desktop, const InputAction& a) {
  if (auto refused = own_window_refusal(desktop, a)) return json{{"error", *refused}, {"ok", false}};
  const auto first = run_input_program(desktop, a, std::nullopt);
  if (!first) return json{{"error", fmt::format("xdotool {} failed: {}", a.action, first.error().message)}, {"ok", false}};
  if (first->timed_out) return not_driven(a, "xdotool timed out");
  if (first->exit_code == 0) return json{{"ok", true}};
  // Only a run that ended with a failure is tried again, aimed at the remembered window.
  if (const std::optional<ActivatedWindow> remembered = desktop.last_activated_window();
      remembered && !remembered->window_id.empty()) {
    const auto again = run_input_program(desktop, a, remembered->window_id);
    if (again && !again->timed_out && again->exit_code == 0) {
      log::out(fmt::format("[Input] {} failed on the focused window; sent to {}'s window {} instead", a.action,
                           remembered->app, remembered->window_id));
      return json{{"ok", true}};
    }
  }
  // The first run's own words, as it wrote them.
  return json{{"error", text::lossy_utf8(first->err)}, {"ok", false}};
}

std::string input_audit_summary(const InputAction& a) {
  std::string s = a.action;
  for (const auto& [px, py] : input_target_points(a))
    s += " at " + std::to_string(px) + "," + std::to_string(py);
  if (a.action == "type") s += " (" + std::to_string(text::char_count(a.text)) + " characters)";
  if (a.action == "key") s += " (" + std::to_string(a.keysyms.size()) + " keys)";
  if (a.action == "scroll") s += " " + a.direction + " x" + std::to_string(a.amount);
  if (a.action == "close_window") s += " " + a.window;
  return s;
}

}  // namespace sivo::desktop
