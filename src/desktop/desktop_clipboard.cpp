#include "desktop/desktop_clipboard.h"

#include "core/text.h"

namespace sivo::desktop {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds kClipboardLimit{10};

json outcome_or_error(const Result<ProcessOutcome>& run) {
  if (!run) return json{{"error", run.error().message}, {"ok", false}};
  if (run->timed_out) return json{{"error", "command timed out"}, {"ok", false}};
  return json{{"ok", run->exit_code == 0}, {"stderr", std::string(text::trim(text::lossy_utf8(run->err)))}};
}

}  // namespace

json read_clipboard(DesktopControl& desktop) {
  const bool wayland = desktop.has_program("wl-paste");
  const auto run =
      wayland ? desktop.run_x11("wl-paste", {}, std::nullopt, kClipboardLimit)
              : desktop.run_x11("xclip", {"-selection", "clipboard", "-o"}, std::nullopt, kClipboardLimit);
  json answer = outcome_or_error(run);
  if (answer.contains("error")) return answer;
  answer["text"] = std::string(text::trim(text::lossy_utf8(run->out)));
  return answer;
}

json write_clipboard(DesktopControl& desktop, const std::string& text) {
  const bool wayland = desktop.has_program("wl-copy");
  // xclip stays behind to serve the selection until another program takes it; it closes the
  // pipes it was given, so the run ends as soon as the text is handed over.
  const auto run =
      wayland ? desktop.run_x11("wl-copy", {}, text, kClipboardLimit)
              : desktop.run_x11("xclip", {"-selection", "clipboard", "-i", "-silent"}, text, kClipboardLimit);
  json answer = outcome_or_error(run);
  if (answer.contains("error")) return answer;
  answer["stdout"] = std::string(text::trim(text::lossy_utf8(run->out)));
  return answer;
}

}  // namespace sivo::desktop
