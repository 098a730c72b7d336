#include "desktop/window_tree.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"

namespace sivo::desktop {

using nlohmann::json;

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// "WxH+X+Y" (either sign on each offset).
bool parse_geometry_token(std::string_view t, DesktopWindow& w) {
  const size_t xpos = t.find('x');
  if (xpos == std::string_view::npos || xpos == 0) return false;
  const size_t sign1 = t.find_first_of("+-", xpos + 1);
  if (sign1 == std::string_view::npos || sign1 == xpos + 1) return false;
  const size_t sign2 = t.find_first_of("+-", sign1 + 1);
  if (sign2 == std::string_view::npos || sign2 == sign1 + 1 || sign2 + 1 >= t.size()) return false;
  uint32_t width = 0, height = 0;
  int32_t x = 0, y = 0;
  const auto num = [](std::string_view s, auto& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  };
  if (!num(t.substr(0, xpos), width) || !num(t.substr(xpos + 1, sign1 - xpos - 1), height) ||
      !num(t.substr(sign1, sign2 - sign1), x) || !num(t.substr(sign2), y))
    return false;
  w.width = width, w.height = height, w.x = x, w.y = y;
  return true;
}

// "+X+Y" (either sign on each): the absolute position xwininfo prints after the geometry.
bool parse_position_token(std::string_view t, DesktopWindow& w) {
  if (t.size() < 4 || (t[0] != '+' && t[0] != '-')) return false;
  const size_t sign2 = t.find_first_of("+-", 1);
  if (sign2 == std::string_view::npos || sign2 == 1 || sign2 + 1 >= t.size()) return false;
  int32_t x = 0, y = 0;
  const auto num = [](std::string_view s, int32_t& out) {
    if (s[0] == '+') s.remove_prefix(1);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  };
  if (!num(t.substr(0, sign2), x) || !num(t.substr(sign2), y)) return false;
  w.screen_x = x, w.screen_y = y;
  return true;
}

}  // namespace

json window_entry_to_json(const DesktopWindow& w) {
  json j = {{"id", w.id},
            {"title", w.title},
            {"class", w.klass},
            {"geometry", {{"width", w.width}, {"height", w.height}, {"x", w.x}, {"y", w.y}}},
            {"depth", w.depth}};
  if (w.viewable) j["viewable"] = *w.viewable;
  if (w.accepts_input) j["accepts_input"] = *w.accepts_input;
  // Under a window manager that frames the window, its geometry is its offset in the frame; where
  // it stands on the screen is what a click aimed at it needs.
  if (w.screen_x && w.screen_y) j["screen"] = {{"x", *w.screen_x}, {"y", *w.screen_y}};
  return j;
}

std::string truncate_with_marker(std::string_view text, size_t limit) {
  if (text::char_count(text) <= limit) return std::string(text);
  return text::utf8_prefix_chars(text, limit) + "\n[truncated]";
}

std::optional<std::string> run_probe_command(DesktopControl& desktop, std::string_view program,
                                             std::vector<std::string> args, std::chrono::milliseconds limit,
                                             size_t cap) {
  const auto run = desktop.run_x11(program, std::move(args), std::nullopt, limit);
  if (!run || run->timed_out) return std::nullopt;
  std::string chosen = text::lossy_utf8(run->out);
  if (text::trim(chosen).empty() && !run->err.empty()) chosen = text::lossy_utf8(run->err);
  if (text::trim(chosen).empty()) return std::nullopt;
  return truncate_with_marker(chosen, cap);
}

std::vector<DesktopWindow> parse_window_tree(std::string_view text) {
  std::vector<DesktopWindow> out;
  for (const auto raw : text::split_lines(text)) {
    size_t lead = 0;
    while (lead < raw.size() && (raw[lead] == ' ' || raw[lead] == '\t')) ++lead;
    const std::string_view line = text::trim(raw);
    if (!line.starts_with("0x")) continue;
    const size_t space = line.find_first_of(" \t");
    if (space == std::string_view::npos) continue;
    DesktopWindow w;
    w.depth = lead / 3;
    w.id = std::string(line.substr(0, space));
    std::string_view rest = text::trim(line.substr(space));
    std::string_view remainder = rest;
    if (rest.starts_with('"')) {
      const size_t close = rest.find('"', 1);
      if (close != std::string_view::npos) {
        w.title = std::string(text::trim(rest.substr(1, close - 1)));
        remainder = rest.substr(close + 1);
      }
    } else if (rest.starts_with("(has no name)")) {
      remainder = rest.substr(std::string_view("(has no name)").size());
    }
    const size_t open = remainder.find('(');
    const size_t close = open == std::string_view::npos ? open : remainder.find(')', open);
    if (close != std::string_view::npos) {
      std::string inner;
      for (char c : remainder.substr(open + 1, close - open - 1))
        if (c != '"') inner += c;
      std::string joined;
      size_t i = 0;
      while (i < inner.size()) {
        while (i < inner.size() && (inner[i] == ' ' || inner[i] == '\t')) ++i;
        size_t j = i;
        while (j < inner.size() && inner[j] != ' ' && inner[j] != '\t') ++j;
        if (j > i) joined += (joined.empty() ? "" : " ") + inner.substr(i, j - i);
        i = j;
      }
      w.klass = joined;
    }
    bool geometry = false;
    size_t i = 0;
    const auto next_token = [&]() -> std::string_view {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      const std::string_view token = line.substr(i, j - i);
      i = j;
      return token;
    };
    while (i < line.size() && !geometry) {
      const std::string_view token = next_token();
      if (!token.empty()) geometry = parse_geometry_token(token, w);
    }
    if (!geometry) continue;
    if (i < line.size()) parse_position_token(next_token(), w);
    out.push_back(std::move(w));
  }
  return out;
}

bool is_ignorable_window(const DesktopWindow& w) {
  if (w.viewable && !*w.viewable) return true;
  if (w.width < 3 || w.height < 3) return true;
  const std::string both = text::ascii_lower(w.title + " " + w.klass);
  return contains_any(both, {"default ime", "glinvisiblewindow", "dxgi device window", "xwayland"});
}

bool is_own_app_window(const DesktopWindow& w) {
  const std::string both = text::ascii_lower(w.title + " " + w.klass);
  return contains_any(both, {"sivora", "sivora-desktop", "webkitwebprocess", "tray-icon tray app"});
}

bool title_looks_like_dialog(std::string_view title) {
  const std::string t = text::ascii_lower(text::trim(title));
  return contains_any(
      t, {"dialog",   "wizard",      "setup",        "installer", "install", "license",   "agreement",
          "welcome",  "sign in",     "signin",       "login",     "log in",  "open",      "save",
          "export",   "import",      "browse",       "choose",    "select",  "settings",  "setting",
          "options",  "preferences", "warning",      "error",     "confirm", "question",  "password",
          "progress", "mesh",        "tessellation", "message",   "alert",   "permission"});
}

bool is_confirmation_title(std::string_view title) {
  const std::string t = text::ascii_lower(title);
  return contains_any(t, {"save changes", "unsaved", "do you want to save", "discard changes",
                          "replace existing", "already exists", "overwrite", "confirm", "confirmation",
                          "warning", "question", "message", "alert"});
}

std::optional<FileDialogKind> file_dialog_kind(std::string_view title) {
  const std::string t = text::ascii_lower(title);
  if (is_confirmation_title(title)) return std::nullopt;
  if (contains_any(t, {"save as", "save", "export", "publish", "write", "output"}))
    return FileDialogKind::save;
  if (contains_any(t, {"open", "insert", "import", "choose", "select", "load", "browse", "file"}))
    return FileDialogKind::open;
  return std::nullopt;
}

std::string normalize_app_name(std::string_view text) {
  std::string t = text::ascii_lower(text);
  for (size_t at; (at = t.find(".exe")) != std::string::npos;) t.erase(at, 4);
  std::string out;
  for (char c : t)
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

std::vector<DialogCandidate> dialog_probe_candidates(const std::vector<DesktopWindow>& windows) {
  std::vector<DialogCandidate> out;
  for (size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    if (is_ignorable_window(w) || is_own_app_window(w) || w.width < 220) continue;
    if (w.width > 1300 || w.height < 90 || w.height > 920) continue;
    const int rank = title_looks_like_dialog(w.title) ? 0 : !text::trim(w.title).empty() ? 1 : 2;
    out.push_back({i, rank, uint64_t{w.width} * w.height});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.area > b.area;
  });
  if (out.size() > 64) out.resize(64);
  return out;
}

void probe_window_states(DesktopControl& desktop, std::vector<DesktopWindow>& windows,
                         const std::vector<DialogCandidate>& candidates) {
  for (const auto& c : candidates) {
    auto& w = windows[c.index];
    if (const auto info =
            run_probe_command(desktop, "xwininfo", {"-id", w.id}, std::chrono::seconds(2), 2000)) {
      for (const auto line : text::split_lines(*info)) {
        const std::string l = text::ascii_lower(line);
        if (l.find("map state:") == std::string::npos) continue;
        if (l.find("isviewable") != std::string::npos) {
          w.viewable = true;
          break;
        }
        if (l.find("isunmapped") != std::string::npos || l.find("isunviewable") != std::string::npos) {
          w.viewable = false;
          break;
        }
      }
    }
    if (const auto hints =
            run_probe_command(desktop, "xprop", {"-id", w.id, "WM_HINTS"}, std::chrono::seconds(2), 2000)) {
      for (const auto line : text::split_lines(*hints)) {
        const std::string l = text::ascii_lower(line);
        if (l.find("client accepts input") == std::string::npos) continue;
        if (l.find("false") != std::string::npos) {
          w.accepts_input = false;
          break;
        }
        if (l.find("true") != std::string::npos) {
          w.accepts_input = true;
          break;
        }
      }
    }
  }
}

}  // namespace sivo::desktop
