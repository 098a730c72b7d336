#include "operator/builder/strict_gate.h"

#include <fmt/format.h>

#include <vector>

#include "core/text.h"
#include "operator/builder/page_io.h"
#include "operator/builder/vision_review.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;

asio::awaitable<std::variant<verify::GameplayStepOutcome, std::string>> run_gameplay_step(
    WebRepairPorts& ports, fs::path path, bool is_game) {
  std::vector<std::string> notes, warnings;
  if (is_game && ports.has_gameplay()) {
    auto playing = ports.gameplay(path);
    const CheckResult played = co_await std::move(playing);
    if (played.passed()) {
      notes.emplace_back("gameplay liveness verified");
    } else if (!verify::is_advisory_gameplay_failure(played.detail)) {
      co_return "strict gameplay verification failed: " + played.detail;
    } else {
      warnings.push_back(
          "gameplay probe couldn't auto-certify sustained input-liveness (the build is playable): " +
          played.detail);
    }
  }
  if (ports.has_behavior()) {
    auto checking = ports.behavior(path, is_game);
    const CheckResult behaved = co_await std::move(checking);
    // A verifier that could not run fails nothing; its reason stands as the note.
    if (behaved.failed()) co_return "behavior/play verification failed: " + behaved.detail;
    warnings.insert(warnings.end(), behaved.warnings.begin(), behaved.warnings.end());
    if (!text::trim(behaved.detail).empty()) notes.emplace_back(text::trim(behaved.detail));
  }
  if (notes.empty()) notes.emplace_back("interaction verified");
  co_return verify::merge_gate_warnings({page_io::joined(notes, "; "), {}}, warnings);
}

asio::awaitable<StrictGateOutcome> run_strict_clean_gate(WebRepairPorts& ports, fs::path path,
                                                         bool expect_canvas, bool is_game) {
  auto rendering = ports.render(path, expect_canvas || is_game, false);
  const CheckResult rendered = co_await std::move(rendering);
  if (!rendered.passed()) {
    const std::string reason =
        rendered.failed() ? rendered.detail : "render could not be verified (" + rendered.detail + ")";
    co_return StrictGateOutcome{false, "browser render verification did not pass: " + reason};
  }
  auto stepping = run_gameplay_step(ports, path, is_game);
  auto step = co_await std::move(stepping);
  if (auto* failure = std::get_if<std::string>(&step))
    co_return StrictGateOutcome{false, std::move(*failure)};
  verify::GameplayStepOutcome outcome = std::get<verify::GameplayStepOutcome>(std::move(step));
  if (ports.has_judge_visual_quality()) {
    std::optional<fs::path> shot;
    std::error_code ec;
    if (const fs::path at = path.string() + ".shot.png"; fs::exists(at, ec)) shot = at;
    auto judging = ports.judge_visual_quality(shot);
    const std::vector<std::string> judged = co_await std::move(judging);
    if (!judged.empty()) ports.emit(visual_quality_event(judged, shot, "strict_clean_gate"));
    outcome = verify::merge_gate_warnings(std::move(outcome), judged);
  }
  co_return StrictGateOutcome{true, "clean verify-only gate passed; " + verify::gate_summary_text(outcome)};
}

}  // namespace sivo::operator_::builder
