// The gates a step-by-step page build passes after its last step, before the exit gate:
//   - run_request_self_check: a strict reviewer model compares the page with the request; the
//     gaps it lists (at most 5) are patched by the build model in one whole-file pass, kept only
//     when the page still renders.
//   - run_walkthrough_repair_rounds: the page (not a game) is walked like a user; the controls that
//     do nothing, with the vision model's view of the walk's screenshot, go to one model call that
//     builds what each control promises. A repair that breaks the render is reverted; one that
//     renders but fails the behaviour verifier gets one targeted repair. A repaired page is
//     walked again before the build claims its controls work.
//   - run_contract_pre_repair: a page with the behaviour contract whose behaviour fails gets the
//     deterministic rewrite before it is walked.
// Neither gate fails the build: each leaves the page better or as it was.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "operator/builder/web_repair.h"

namespace sivo::operator_::builder {

struct WalkthroughGateInput {
  std::string task;
  std::string model;
  std::filesystem::path target;
  bool is_game = false;
  bool realtime_3d = false;  // the page needs a live drawing surface
  bool verified_2d = false;  // the build is on the verified 2D path
  bool html_target = true;   // the target is a page (.html or .htm), checked in the browser
  // The build's start (on the ports' clock) and internal budget, checked before each walk, and how
  // long one walk repair call may take (SIVO_WALKTHROUGH_REPAIR_TIMEOUT_SECS, 600 s) before it is
  // dropped.
  std::chrono::steady_clock::time_point started;
  std::chrono::seconds budget{2'592'000};
  std::chrono::milliseconds repair_limit{600'000};
  std::string latest_usable;   // what the budget stop puts back
  std::string asset_manifest;  // the pictures made for the page, for the whole-file prompts
  // The build's own rule blocks for the self-check patch and the walk repair (the verified 2D,
  // behaviour contract and script rules of what it builds); empty: those of a game or a plain page.
  std::string walk_repair_blocks;
  std::vector<std::string>* touched_files = nullptr;
};

// How long one walk repair call may take: SIVO_WALKTHROUGH_REPAIR_TIMEOUT_SECS (1-2592000), 600 s.
std::chrono::milliseconds walkthrough_repair_limit(const Env& env);
// The operator's recovery actions, in their order.
enum class RecoveryAction {
  RetrySame,
  RepairArgs,
  DeterministicRepair,
  SubstituteTool,
  FallbackLane,
  SkipOptionalSubpart,
  Replan,
  HonestPartial,
  SelfFixCandidate,
  EscalateHuman,
};
struct RecoveryNote {
  std::string note;
  RecoveryAction action = RecoveryAction::RetrySame;
};
// The recovery of a timed-out call: RetrySame while attempts remain, else HonestPartial; the note
// "Timeout -> <action>: <detail>", the detail single-spaced and cut to 180 characters.
RecoveryNote format_transition_note(std::string_view detail, uint32_t attempts_made,
                                    uint32_t attempts_allowed);

// The rule blocks the whole-file prompts reuse: "GO THE EXTRA MILE", the behaviour contract block
// (a game's requirements and the stateful contract invitation, or the plain web interaction
// text) and the JS runtime rules.
std::string_view extra_mile_block();
// "a single self-contained HTML page (markup + CSS + vanilla JS in the same file; ...)".
std::string_view page_kind_description();
std::string page_rule_blocks(bool is_game);
// The same blocks without the JS runtime rules: a game's requirements and the stateful contract
// invitation, or the plain web interaction text.
std::string page_contract_blocks(bool is_game);
// The game requirements block alone ("GAME REQUIREMENTS - ...").
std::string_view game_requirements_block();
// The blocks alone: "STATEFUL CONTRACT INVITATION - ...", "PLAIN WEB INTERACTION - ..." and
// "JS RUNTIME RULES - ...".
std::string_view stateful_contract_invitation();
std::string_view plain_web_interaction_block();
std::string_view js_runtime_block();

// The panel's view of a rewrite of the page: an edit_file result with the diff (write_file when
// there was no text before); nothing for an empty rewrite.
void emit_page_change(WebRepairPorts& ports, const std::filesystem::path& path, std::string_view before,
                      std::string_view after);

// The file a model wrote in a plain reply: a fenced block's body, else the page from its doctype
// (or <html>) through the last </html>, else the whole reply.
std::string extract_page_from_reply(std::string_view reply);
// Why a whole-file candidate is refused before it is written (empty, tool-call text, or for a page
// cut off before its closing tags); nothing when it may be written.
std::optional<std::string> whole_file_candidate_refusal(std::string_view candidate, bool html_target = true);

// The reviewer's gaps: only when "ok" is the JSON value false, the first 5 string items of
// "missing" (other items skipped); the reply is read whole, else from its first "{" to its last "}".
std::vector<std::string> review_gaps(std::string_view reply);

// The issue lines of a walk with the visual judgement after them; the fixed sentence when there
// are no lines.
std::string walkthrough_issue_text(std::string_view issue_lines, const std::optional<std::string>& visual);

// Rounds of the walkthrough repair: 1, or 2 for a page with a live drawing surface.
uint32_t walkthrough_rounds(bool realtime_3d);

// Replaces `current` (the text on disk) with the patched page when the patch renders.
boost::asio::awaitable<void> run_request_self_check(WebRepairPorts& ports, const WalkthroughGateInput& input,
                                                    std::string& current);

// For a page with the behaviour-contract hooks whose behaviour fails: the deterministic rewrite,
// kept when the page still renders.
boost::asio::awaitable<void> run_contract_pre_repair(WebRepairPorts& ports, const WalkthroughGateInput& input,
                                                     std::string& current);

struct WalkthroughGateOutcome {
  bool walked = false;         // a walk gave a report
  bool controls_work = false;  // the last walk found every control working
  std::vector<std::string> repairs;
  std::string note;                    // what the build's summary says of the walk; empty when all worked
  std::optional<std::string> stopped;  // the build's error when its budget ran out
};
boost::asio::awaitable<WalkthroughGateOutcome> run_walkthrough_repair_rounds(
    WebRepairPorts& ports, const WalkthroughGateInput& input, std::string& current);

}  // namespace sivo::operator_::builder
