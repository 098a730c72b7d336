#include "operator/execute/desktop_bootstrap.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "desktop/window_tree.h"
#include "operator/execute/named_tools.h"
#include "operator/execute/run_kinds.h"
#include "operator/text/request/phrases.h"
#include "operator/text/small_text.h"
#include "screens/tool_output_caps.h"

namespace sivo::operator_::execute {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The shell survey: where the phase runs, the system, the installers, archives and models of the
// usual user folders (the newest 60), and which desktop helpers this machine has.
constexpr const char* kBaselineScript = R"(printf 'Working directory: %s\n' "$PWD"
printf 'System: '; uname -a
echo 'Recent candidate files in common user locations:'
for d in "$HOME/Downloads" "$HOME/Desktop" "$HOME/Documents" "$HOME/Applications" /Applications /opt /tmp; do
  [ -d "$d" ] || continue
  find "$d" -maxdepth 3 \( -iname '*.exe' -o -iname '*.msi' -o -iname '*.dmg' -o -iname '*.pkg' -o -iname '*.app' \
    -o -iname '*.appimage' -o -iname '*.deb' -o -iname '*.rpm' -o -iname '*.zip' -o -iname '*.7z' \
    -o -iname '*.tar.gz' -o -iname '*.stl' \) -printf '%TY-%Tm-%Td %TH:%TM\t%s bytes\t%p\n' 2>/dev/null
done | sort | tail -n 60
echo 'Basic desktop automation helpers:'
for t in xdg-open file 7z unzip python3 xdotool wmctrl import xvfb-run; do command -v "$t"; done
true)";

// The inspection of the local candidates that name the application: installers and archives with
// their listings (8 s each, 80 lines), program folders with their resource files (45) and the
// lines of up to 12 of them that speak of menus, commands, import, export or the requested output
// formats (20 lines each); the first 40 candidates.
constexpr const char* kCandidateScript = R"(terms=(__TERMS__)
output_terms=(__OUTPUT_TERMS__)
echo 'Named-tool candidate metadata (matched requested name terms):'
kinds=(-iname '*.exe' -o -iname '*.msi' -o -iname '*.dmg' -o -iname '*.pkg' -o -iname '*.app' -o -iname '*.appimage' \
  -o -iname '*.deb' -o -iname '*.rpm' -o -iname '*.zip' -o -iname '*.7z' -o -iname '*.tar.gz' -o -iname '*.tgz')
mapfile -t candidates < <(for d in "$HOME/Downloads" "$HOME/Desktop" "$HOME/Documents" "$HOME/Applications" /Applications /opt /tmp; do
  [ -d "$d" ] || continue
  for t in "${terms[@]}"; do
    [ -n "$t" ] || continue
    find "$d" -maxdepth 5 \( \( -type d -iname "*$t*" \) -o \( -type f -iname "*$t*" \( "${kinds[@]}" \) \) \) -print \
      2>/dev/null
  done
done | sort -u | head -n 40)
pattern='export|import|open|save|insert|command|palette|shortcut|hotkey|menu|toolbar|translator'
for e in "${output_terms[@]}"; do e="${e#.}"; [ -n "$e" ] && pattern="$pattern|\\.$e|$e"; done
for c in "${candidates[@]}"; do
  printf '== %s ==\n' "$c"
  ls -lh -- "$c" 2>&1
  file -- "$c" 2>&1
  case "${c,,}" in
    *.exe|*.msi|*.dmg|*.pkg|*.appimage|*.deb|*.rpm|*.zip|*.7z|*.tar.gz|*.tgz)
      if command -v 7z >/dev/null 2>&1; then timeout 8 7z l -- "$c" 2>&1 | head -n 80
      else timeout 8 unzip -l -- "$c" 2>&1 | head -n 80; fi ;;
  esac
  if [ -d "$c" ]; then
    echo 'Installed/extracted app resource evidence (commands, menus, scripts, translators, docs):'
    find "$c" -maxdepth 4 -type f \( -iname '*command*' -o -iname '*toolbar*' -o -iname '*menu*' -o -iname '*script*' \
      -o -iname '*transcript*' -o -iname '*translator*' -o -iname '*automation*' -o -iname '*plugin*' -o -iname '*python*' \
      -o -iname '*.py' -o -iname '*.xml' -o -iname '*.json' -o -iname '*.txt' -o -iname '*.ini' \) 2>/dev/null | head -n 45
    echo 'Actionable command/menu/resource clues (output format, import/export, shortcuts):'
    find "$c" -maxdepth 6 -type f -size -768k \( -iname '*.xml' -o -iname '*.json' -o -iname '*.ini' -o -iname '*.txt' \
      -o -iname '*.qrc' \) 2>/dev/null | while IFS= read -r f; do grep -qiE -- "$pattern" "$f" 2>/dev/null && printf '%s\n' "$f"; done \
      | head -n 12 | while IFS= read -r f; do printf -- '-- %s --\n' "$f"; grep -niE -m 20 -- "$pattern" "$f" 2>/dev/null; done
  fi
done
[ "${#candidates[@]}" -gt 0 ] || echo 'No matching local installer/app/archive candidates found.'
true)";

constexpr size_t kObservationsCap = 12000;

// The words, each quoted for the shell, joined with blanks.
std::string shell_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + shell_single_quote(w);
  return out;
}

std::string replaced(std::string text, std::string_view placeholder, const std::string& with) {
  const size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), with);
  return text;
}

std::string observation(std::string_view tool, std::string_view output) {
  return fmt::format("[{}] {}", tool, screens::truncate_tool_output(output, tool == "bash"));
}

void emit_call(DesktopLookPorts& ports, const std::string& tool, const json& args) {
  ports.emit({{"type", "tool_call"}, {"tool", tool}, {"args", args}, {"phase", "execute"}, {"iteration", 0}});
}

void emit_result(DesktopLookPorts& ports, const std::string& tool, const std::string& output) {
  ports.emit({{"type", "tool_result"},
              {"tool", tool},
              {"result", screens::truncate_tool_output(output, tool == "bash")},
              {"phase", "execute"},
              {"iteration", 0}});
}

}  // namespace

asio::awaitable<void> DesktopLookPorts::settle(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
}

std::vector<std::pair<std::string, json>> baseline_observation_calls(std::string_view request) {
  if (request_is_screen_look_only(request)) return {{"computer_capture", json::object()}};
  std::vector<std::pair<std::string, json>> calls = {{"computer_window", json::object()},
                                                     {"computer_capture", json::object()}};
  if (!request_forbids_bash(request)) calls.emplace_back("bash", json{{"command", kBaselineScript}});
  return calls;
}

std::vector<std::pair<std::string, json>> candidate_inspection_calls(std::string_view request) {
  const std::vector<std::string> words = named_tool_words(request);
  if (words.empty()) return {};
  std::string script = replaced(kCandidateScript, "__TERMS__", shell_words(words));
  script = replaced(std::move(script), "__OUTPUT_TERMS__", shell_words(requested_output_extensions(request)));
  return {{"bash", json{{"command", std::move(script)}, {"timeout_sec", 45}}}};
}

std::optional<BlockingDialog> blocking_dialog(std::string_view tool_result) {
  const auto parsed = parse_json(tool_result);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto evidence = parsed->find("screen_evidence");
  if (evidence == parsed->end() || !evidence->is_object()) return std::nullopt;
  const auto actions = evidence->find("suggested_next_actions");
  if (actions == evidence->end() || !actions->is_array()) return std::nullopt;
  for (const auto& action : *actions) {
    const auto window = action.find("window");
    if (window == action.end() || !window->is_object()) continue;
    const auto title = window->find("title");
    if (title == window->end() || !title->is_string()) continue;
    const std::string t = title->get<std::string>();
    if (desktop::title_looks_like_dialog(t) && !desktop::is_file_dialog_title(t))
      return BlockingDialog{t, desktop::is_confirmation_title(t)};
  }
  return std::nullopt;
}

std::string bootstrap_message(std::string_view request, const std::vector<std::string>& observations) {
  std::string joined;
  for (size_t i = 0; i < observations.size(); ++i) joined += (i ? "\n---\n" : "") + observations[i];
  std::string shown = joined;
  if (text::char_count(shown) > kObservationsCap)
    shown = text::utf8_prefix_chars(shown, kObservationsCap) + "\n[truncated]";
  const std::string candidates = named_tool_candidate_paths(request, joined);
  const std::string block =
      candidates.empty()
          ? std::string(
                "If the named tool is not available from current evidence, use current evidence to "
                "obtain/run it or report the concrete blocker.")
          : candidates +
                "\n\nThe next execute action should inspect, launch, install, run, or control the requested "
                "named-tool candidate, or report the exact blocker if that named tool cannot run.";
  return fmt::format(
      "Execution starting desktop/local observation results:\n{}\n\n{}\nDo not spend the next step on "
      "passive "
      "project-file exploration while the requested desktop application and output artifact remain "
      "unverified.",
      shown, block);
}

asio::awaitable<std::string> desktop_bootstrap_message(std::string request, DesktopLookPorts& ports) {
  log::out("[OperatorDesktop] baseline observation start");
  ports.emit({{"type", "op_thinking"}, {"label", "Checking the desktop and nearby files."}});
  std::vector<std::string> observations;
  std::string latest_capture;
  const auto calls = baseline_observation_calls(request);
  for (const auto& [tool, args] : calls) emit_call(ports, tool, args);
  for (const auto& [tool, args] : calls) {
    std::string out = co_await ports.call(tool, args);
    emit_result(ports, tool, out);
    observations.push_back(observation(tool, out));
    if (tool == "computer_capture") latest_capture = std::move(out);
  }
  log::out("[OperatorDesktop] baseline observation ready");

  // The application the request names is started from its best installed launcher, and the
  // screen looked at again with it up.
  if (const std::vector<std::string> words = named_tool_words(request); !words.empty()) {
    log::out("[OperatorDesktop] installed launcher attempt start");
    emit_call(ports, "installed_launcher", {{"terms", words}});
    const desktop::LauncherChoice choice = co_await ports.installed_launchers(words);
    emit_result(ports, "installed_launcher", choice.report);
    std::string seen = choice.report;
    if (!choice.app_name.empty()) {
      const json args = {{"name", choice.app_name}};
      emit_call(ports, "open_app", args);
      std::string out = co_await ports.call("open_app", args);
      emit_result(ports, "open_app", out);
      seen += "[open_app] " + out;
    }
    observations.push_back(observation("installed_launcher", seen));
    log::out("[OperatorDesktop] installed launcher attempt result ready");
    if (!choice.app_name.empty()) {
      emit_call(ports, "computer_capture", json::object());
      std::string out = co_await ports.call("computer_capture", json::object());
      emit_result(ports, "computer_capture", out);
      observations.push_back(observation("computer_capture", out));
      latest_capture = std::move(out);
    }
  }
  {
    const auto inspections = candidate_inspection_calls(request);
    log::out(fmt::format("[OperatorDesktop] candidate inspection start ({} call(s))", inspections.size()));
    for (const auto& [tool, args] : inspections) emit_call(ports, tool, args);
    for (const auto& [tool, args] : inspections) {
      std::string out = co_await ports.call(tool, args);
      emit_result(ports, tool, out);
      observations.push_back(observation(tool, out));
    }
    log::out("[OperatorDesktop] candidate inspection ready");
  }

  // A dialog in front takes the run's first keys: its default action, then Escape for whatever
  // still blocks. A confirmation is never accepted unread: it gets Escape alone. The evidence of
  // each look is the window evidence of the latest capture or key.
  const std::pair<const char*, const char*> attempts[] = {
      {"Return", "trying the focused/default dialog action"},
      {"Escape", "dismissing a blocking first-run/help overlay"}};
  for (const auto& [attempt_key, attempt_reason] : attempts) {
    const auto dialog = blocking_dialog(latest_capture);
    if (!dialog) break;
    const bool dismiss = dialog->confirmation;
    const std::string key = dismiss ? "Escape" : attempt_key;
    const std::string reason = dismiss ? "dismissing a confirmation without accepting it" : attempt_reason;
    log::out(fmt::format("[OperatorDesktop] visible modal detected; {} (\"{}\")", reason, dialog->title));
    ports.emit({{"type", "op_thinking"}, {"label", fmt::format("A desktop dialog is visible; {}.", reason)}});
    const json args = {{"keys", key}};
    emit_call(ports, "computer_key", args);
    std::string out = co_await ports.call("computer_key", args);
    emit_result(ports, "computer_key", out);
    observations.push_back(observation("computer_key", out));
    latest_capture = std::move(out);
    co_await ports.settle(std::chrono::milliseconds(350));
  }
  log::out("[OperatorDesktop] desktop execute bootstrap complete");
  co_return bootstrap_message(request, observations);
}

}  // namespace sivo::operator_::execute
