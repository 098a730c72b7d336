#include "operator/kernel/ship_gate_verdict.h"

#include <fmt/format.h>

#include <array>

#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/code_checks/backend_verify.h"
#include "operator/kernel/kernel_text.h"
#include "operator/run_gates/target_artifact_check.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/shapes.h"
#include "operator/text/small_text.h"
#include "operator/verify/site_finalize.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using run_gates::ShipGateOutcome;

namespace {

enum class Said : uint8_t { finding, detail_only, reason_only };

// A partial outcome. A finding about the artifact is also its detail and the fault the kernel may
// feed back; a play-test the verifier passed but the run's record does not confirm keeps its
// detail for the report but gives the model nothing to mend; a check that reached no verdict or
// could not run has neither.
ShipGateOutcome partial(std::string reason, Said said = Said::finding) {
  ShipGateOutcome out{.reason = reason, .status = "partial"};
  if (said != Said::reason_only) out.detail = reason;
  if (said == Said::finding) out.fault = std::move(reason);
  return out;
}

// How much of the verifier's report a fault carries back to the model.
constexpr size_t kPlayTestReportChars = 700;

bool has_html_extension(const fs::path& path) {
  const std::string ext = text::ascii_lower(path.extension().string());
  return ext == ".html" || ext == ".htm";
}

// The last play-test of a game page: done only when it plays.
asio::awaitable<ShipGateOutcome> last_play_test(ShipGateChecks& checks, bool request_makes_game,
                                                const std::optional<fs::path>& artifact) {
  std::error_code ec;
  if (!artifact || !has_html_extension(*artifact) || !request_makes_game || !fs::is_regular_file(*artifact, ec))
    co_return partial("behaviour check: did not reach a verified pass", Said::reason_only);
  // A node without a gameplay verifier has its play-test say so (the plain one reports the
  // verifier unavailable): the game was not judged here.
  auto playing = checks.play_test(*artifact);
  const ShipPlayTest played = co_await std::move(playing);
  // The verifier's word alone is not a pass: what the run recorded of the play-test must show the
  // game answering to play, with no errors.
  if (played.passed && played.evidence && behavior_probe_passed(*played.evidence)) {
    log::out("[agent_kernel] ship gate: play-test passed at the gate -> done (" + artifact->string() + ")");
    co_return ShipGateOutcome{};
  }
  checks.record_finalize(verify::kPlayTest, *artifact, false);
  std::string reason;
  Said said = Said::detail_only;
  bool named = false;
  if (is_verifier_infrastructure_failure(played.report)) {
    reason = "play-test: could not run on this machine";
    said = Said::reason_only;
  } else {
    // The describer's stand-in phrase for a report that names nothing counts as no sentences; a
    // verifier that said it passed, where the run's evidence does not agree, names no failure.
    std::string sentences = played.passed ? std::string() : describe_playtest_failures(played.report);
    if (sentences == "the check did not pass") sentences.clear();
    named = !text::trim(sentences).empty() && !contains(sentences, "=") && !contains(sentences, "playable (");
    reason =
        named ? "play-test: did not pass - " + sentences : std::string("play-test: did not confirm it plays");
    if (!played.passed) said = Said::finding;
  }
  log::out("[agent_kernel] ship gate: play-test did not pass at the gate -> partial (" + reason + ")");
  ShipGateOutcome out = partial(reason, said);
  // A failed play-test whose findings the short phrase could not name (the verifier's coded
  // lines) is fed back with what the verifier saw, its repair hints among them.
  const std::string_view report = text::trim(played.report);
  if (out.fault && !named && !report.empty())
    *out.fault += "\nWhat the play-test saw: " + text::utf8_prefix_chars(report, kPlayTestReportChars);
  co_return out;
}

// A page beside its own server (a Node project: a package.json, or a server entry file) cannot be
// looked at alone from its file, where every call to the server fails. An entry name the page
// loads as its own script (<script src="app.js">) is that script, no server.
bool stands_beside_its_server(const fs::path& folder, std::string_view page) {
  std::error_code ec;
  if (fs::is_regular_file(folder / "package.json", ec)) return true;
  for (const char* entry : {"server.js", "app.js", "index.js", "main.js"})
    if (fs::is_regular_file(folder / entry, ec) && !contains(page, entry)) return true;
  return false;
}

}  // namespace

bool is_blocking_page_defect(std::string_view code) {
  static constexpr std::array<std::string_view, 7> kBlocking = {
      "page_error", "console_error",  "failed_request",  "image_broken",
      "dead_link",  "phone_overflow", "placeholder_text"};
  return std::ranges::find(kBlocking, code) != kBlocking.end();
}

ShipGateAsk ship_gate_ask(std::string_view request, const RequestRead& read) {
  const bool game = request_makes_game(request, read);
  return {.makes_game = game,
          .interaction = game || read.interactive == Tristate::yes || mentions_interactive_behaviour(request)};
}

bool blocks_page_for(std::string_view code, const ShipGateAsk& ask) {
  return is_blocking_page_defect(code) || (ask.interaction && code == "dead_button");
}

std::optional<std::string> blocking_look_reason(const ShipPageLook& look, const ShipGateAsk& ask) {
  std::vector<const ShipLookDefect*> blocking;
  for (const auto& d : look.defects)
    if (blocks_page_for(d.code, ask)) blocking.push_back(&d);
  if (blocking.empty()) return std::nullopt;
  std::string first;
  for (size_t i = 0; i < blocking.size() && i < 3; ++i)
    first += (i ? "; " : "") + blocking[i]->element + " - " + blocking[i]->detail;
  return fmt::format(
      "I opened the page and looked at it: {} thing(s) on it do not work ({}). Fix those "
      "before this is done.",
      blocking.size(), first);
}

std::optional<std::string> narrate_browser_look(const ShipPageLook& look) {
  if (look.defects.empty()) return std::nullopt;
  std::string text =
      "I opened the finished page in a browser and looked at it, at desktop width and at 390 px. It is not "
      "right "
      "yet:\n";
  for (size_t i = 0; i < look.defects.size(); ++i)
    text += (i ? "\n" : "") + ("- " + look.defects[i].element + ": " + look.defects[i].detail);
  return text;
}

bool behavior_probe_passed(const nlohmann::json& evidence) {
  if (!evidence.is_object()) return false;
  const nlohmann::json* result =
      evidence.contains("result") && evidence["result"].is_object() ? &evidence["result"] : nullptr;
  // A field under "result" wins; without it the top level's is read.
  auto field = [&](const char* name) -> const nlohmann::json* {
    if (result && result->contains(name)) return &(*result)[name];
    if (evidence.contains(name)) return &evidence[name];
    return nullptr;
  };
  const nlohmann::json* ok = field("ok");
  const nlohmann::json* played = field("observed_interaction");
  const nlohmann::json* errors = field("errors");
  return ok && *ok == true && played && *played == true &&
         (!errors || !errors->is_array() || errors->empty());
}

bool is_verifier_infrastructure_failure(std::string_view report) {
  const std::string l = text::ascii_lower(report);
  for (std::string_view marker :
       {"verifier unavailable", "verifier could not", "could not be set up", "could not run python",
        "python could not", "probe timed out", "killed its process group", "chromium", "playwright",
        "browser could not start", "could not start the browser"})
    if (contains(l, marker)) return true;
  return false;
}

asio::awaitable<ShipGateOutcome> run_ship_gate(ShipGateChecks& checks, ShipGateAsk ask,
                                               std::optional<fs::path> artifact, bool behavior_verified) {
  const bool request_makes_game = ask.makes_game;
  if (!behavior_verified) {
    auto playing = last_play_test(checks, request_makes_game, artifact);
    co_return co_await std::move(playing);
  }
  if (!artifact) co_return ShipGateOutcome{};
  const fs::path folder = artifact->parent_path();
  std::error_code ec;
  if (!folder.empty() && fs::is_directory(folder, ec) && code_checks::has_node_project_files(folder)) {
    auto checking = checks.backend_check(folder);
    const std::optional<std::string> failure = co_await std::move(checking);
    if (failure) co_return partial("backend: does not work yet - " + *failure);
  }
  if (!has_html_extension(*artifact)) co_return ShipGateOutcome{};
  const std::optional<std::string> page = read_whole_file(*artifact);
  const bool beside_server = !folder.empty() && page && stands_beside_its_server(folder, *page);
  if (ShipGateOutcome structural = run_gates::run_structural_ship_gate(artifact); structural.status != "done") {
    structural.detail = structural.reason;
    co_return structural;
  }
  if (!page) co_return ShipGateOutcome{};
  const bool realtime = run_gates::is_keyboard_realtime_game(*page);
  const bool contract = contains(*page, "__sivoSelfTest") || contains(*page, "__sivoState") ||
                        contains(*page, "__sivoActions") || request_makes_game || realtime;
  if (contract || page->empty()) {
    auto verifying = checks.behavior(*artifact, request_makes_game || realtime);
    const ShipBehavior verdict = co_await std::move(verifying);
    if (verdict.failure) co_return partial(*verdict.failure);
    if (verdict.unavailable)
      co_return partial("behavior could not be verified at finalization (verifier unavailable)",
                        Said::reason_only);
    co_return ShipGateOutcome{};
  }
  // A page beside its own server cannot be looked at here, and nothing after the gate starts that
  // server for it: the ship says the check did not run rather than calling the page done.
  if (beside_server) {
    log::out(fmt::format("[ShipGate] the page check could not run on {} (it needs its own server) - "
                         "UNCHECKED, not clean",
                         artifact->string()));
    checks.record_finalize(verify::kPageCheck, *artifact, false);
    co_return partial("page check: could not run here - the page needs its own server, which the look does "
                      "not start",
                      Said::reason_only);
  }
  // A page nobody will look at is not done: without the browser look here the plain one answers
  // why it could not run, and the page ships partial, unchecked. Only a page the run's finisher
  // looks at after the gate is passed on.
  if (text::trim(*page).empty() || (!checks.has_look() && checks.page_looked_at_after()))
    co_return ShipGateOutcome{};
  auto looking = checks.look(*artifact);
  const ShipPageLook look = co_await std::move(looking);
  checks.record_finalize(verify::kPageCheck, *artifact, !look.unavailable);
  if (look.unavailable) {
    log::out(fmt::format("[ShipGate] the page check could not run on {} ({}) - UNCHECKED, not clean",
                         artifact->string(), *look.unavailable));
    co_return partial("page check: could not run here - " + *look.unavailable, Said::reason_only);
  }
  const std::optional<std::string> narration = narrate_browser_look(look);
  const std::optional<std::string> reason = blocking_look_reason(look, ask);
  if (!reason) co_return ShipGateOutcome{.detail = narration};
  co_return ShipGateOutcome{.reason = reason, .status = "partial", .detail = narration, .fault = reason};
}

asio::awaitable<std::optional<std::string>> ShipGateChecks::backend_check(fs::path) {
  co_return std::nullopt;
}
asio::awaitable<ShipBehavior> ShipGateChecks::behavior(fs::path, bool) { co_return ShipBehavior{}; }
asio::awaitable<ShipPageLook> ShipGateChecks::look(fs::path) {
  co_return ShipPageLook{.unavailable = "no page-quality probe on this node"};
}
asio::awaitable<ShipPlayTest> ShipGateChecks::play_test(fs::path) {
  co_return ShipPlayTest{.report = "verifier unavailable: no gameplay verifier on this node"};
}
void ShipGateChecks::record_finalize(std::string_view, const fs::path&, bool) {}

}  // namespace sivo::operator_::kernel
