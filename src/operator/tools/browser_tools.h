// The operator's tools on the node's long-lived browser: goto, page, click, type, select, upload,
// press_key and wait_for. Each turns its arguments into one or two helper commands and adds its own
// guards: addresses are screened (and the page a navigation landed on screened again), files to
// upload and pictures to write are screened, and a reversible click whose control turned out to be
// another than the one named is held.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "adaptive_locator/locator_store.h"
#include "browser/browser_session.h"
#include "core/env.h"
#include "core/public_fetch.h"
#include "core/time.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {

struct BrowserToolDeps {
  browser::BrowserSession& session;
  std::string owner;        // the job the call belongs to
  OutboundPolicy outbound;  // the screen every address passes
  const Env& env;
  std::filesystem::path data_dir;   // refused to uploads
  std::filesystem::path temp_root;  // where the helper's pictures land before they are copied out
  std::function<void(std::string_view kind, std::string_view detail)> security_event;
  // What earlier clicks taught about the page's controls; none: nothing is learned or re-aimed.
  std::shared_ptr<adaptive_locator::LocatorStore> locators;
  const Clock* clock = &SystemClock::instance();  // stamps what a click teaches
  // The run whose visited pages an address browser_goto passes the screen with joins; none: not
  // recorded.
  const RunContext* run = nullptr;
};

// How one click, type, select or upload step went, read from the helper's reply: done (every
// check it carries passed), unverified (it ran but a check failed), failed (it did not run), or
// held (held back for safety, or no step reply at all). The message says why for the two middle
// kinds.
enum class BrowserStepKind { done, unverified, failed, held };
struct BrowserStepOutcome {
  BrowserStepKind kind = BrowserStepKind::held;
  std::string message;
};
BrowserStepOutcome classify_browser_step_reply(const nlohmann::json& reply);

// The page a helper reply describes, and the control an action used, as locator records.
adaptive_locator::SurfaceFingerprint browser_page_fingerprint(const nlohmann::json& reply);
adaptive_locator::AdaptiveLocatorObservation browser_element_observation(std::string_view target,
                                                                         std::string_view selector,
                                                                         std::string_view role,
                                                                         const nlohmann::json& reply,
                                                                         uint64_t now_ms);

bool is_browser_session_tool(std::string_view name);

// The label as compared: white space runs made one space, lower-cased.
std::string normalize_label(std::string_view label);

// The tool result (a JSON text); never fails.
std::string run_browser_tool(const BrowserToolDeps& deps, std::string_view tool, const nlohmann::json& args);

}  // namespace sivo::operator_
