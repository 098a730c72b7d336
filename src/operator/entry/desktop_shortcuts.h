// The shortcut routes of requests that need exactly one desktop action: put an event in the
// calendar, open a file in the code editor, report the editors' state, photograph a web page at
// every standard size, capture the screen. The
// request is recognised from its words, the one operator tool is called through the run's tool
// door (its access rules and consent apply as to any call of the run), the call and its result go
// to the operator panel, and the tool's answer becomes the run's outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "operator/run/operator_result.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

// The request asks for one screen capture: "exactly one", "use one" or "only one computer_capture",
// or a phrase such as "screen shot", "capture the screen", "what is on my screen".
bool asks_for_computer_capture(std::string_view request);

// The first web address of a request that asks to inspect, preview or look at a site; none for
// work on this program's own source.
std::optional<std::string> extract_preview_url(std::string_view request);

// A date-time as RFC 3339 writes it: date, "T" or "t", time with an optional fraction, then "Z",
// "z" or a numeric offset.
bool is_rfc3339_date_time(std::string_view text);

// The one tool call a desktop shortcut makes and the route's name (the tool's name, as learning
// records it).
struct DesktopShortcut {
  std::string tool;
  nlohmann::json args;
  // A capture that should wait a moment before it is looked at ("wait", "briefly", "a moment").
  bool pause_before_reading = false;
};

// What the vision model is asked of a capture of the screen.
inline constexpr const char* kDescribeCapture =
    "Describe what is actually visible in this screen capture, briefly and concretely. Name the windows and "
    "apps you can see, and quote any text or numbers that are readable, exactly as they appear. Describe only "
    "what is in the image - if something is not visible, do not mention it.";

// What the run's desktop-route reads say of the request.
struct ScreenVerdicts {
  int drive = 2;              // drives the computer: 0 no, 1 yes, 2 undecided
  bool wants_answer = false;  // the person wants to be told something
  int one_look = 2;           // one look at the screen tells it: 0 no, 1 yes, 2 undecided
};
// The run's verdicts: its own drive verdict, else the account's cached ones for the request.
ScreenVerdicts run_screen_verdicts(const DesktopRouteCaches& caches, const RunContext& run);

// The route the request takes, tried in the order calendar event, open in editor, editor status,
// site preview, screen capture; none when no route takes it. The capture is taken for a request
// whose desktop question is undecided and that asks for one capture, or for one that drives the
// computer to be told something that one look shows. `request` is the run's whole request (the
// calendar's words, addresses and paths are read there), `bare_request` the person's words the
// run cut from it where it started. `home` expands "~/" of a named file.
std::optional<DesktopShortcut> pick_desktop_shortcut(std::string_view request, std::string_view bare_request,
                                                     const ScreenVerdicts& verdicts,
                                                     std::string_view home = {});

// The capture route's summary of the capture tool's answer: the first visible window that is not
// this program's or a system surface, for a request about a window; else where the capture was
// saved; the raw answer when it is not JSON.
std::string screen_capture_summary(std::string_view core_lower, std::string_view answer);

// The picture a screenshot result points at: the first of "image_url", "url", "preview_url" and
// "path" (a web or served address as it is, a local file as its uploads address), else the first
// preview's; empty when none.
std::string screenshot_image_url(const nlohmann::json& result);

// Runs the route the request takes: the finished result, or none when no route takes it. A site
// preview that fails at every size tries the desktop size alone once before it reports the error.
// `runs`: the node's run records (its desktop-route verdicts, the run's evidence).
boost::asio::awaitable<std::optional<OperatorResult>> run_desktop_shortcut(OperatorRuns& runs,
                                                                           const OperatorServices& services,
                                                                           std::shared_ptr<RunContext> run,
                                                                           std::string full_request);

}  // namespace sivo::operator_
