#include "operator/builder/model_build.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "operator/builder/contract_hooks.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/kernel/agent_kernel.h"
#include "operator/run/dispatch.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;

namespace {

void thinking(const std::shared_ptr<RunContext>& run, std::string label) {
  emit_operator_event(run.get(), {{"type", "op_thinking"}, {"label", std::move(label)}});
}

OperatorResult result_of(const ModelLoopOutcome& loop, std::string status, std::string summary,
                         uint32_t turns) {
  OperatorResult r;
  r.status = std::move(status);
  r.summary = std::move(summary);
  r.files_changed = loop.changed_files;
  r.iterations = turns;
  return r;
}

}  // namespace

BuildPromptPieces model_build_pieces(const PageBuildRequest& page, const RequestRead& read,
                                     std::string_view request) {
  PromptPieceFlags flags;
  flags.three_d = page.expect_canvas;
  flags.three_d_game = page.game_3d;
  flags.combat = mentions_combat(request);
  flags.game = page.is_game;
  flags.verified_2d = page.verified_2d;
  flags.browser_build = page.is_game || read.makes == "web_page" || page.interactive_app;
  flags.self_test_hooks = self_test_hooks_instruction(request, page.is_game);
  return compose_build_prompt_pieces(flags);
}

boost::asio::awaitable<std::optional<OperatorResult>> run_model_directed_build(ModelLoopPorts& ports,
                                                                               ModelBuildRequest in) {
  const Env& env = in.env != nullptr ? *in.env : ProcessEnv::instance();
  const std::shared_ptr<RunContext>& run = in.run;
  if (run->is_cancelled()) co_return result_of({}, "cancelled", std::string(kernel::kBuildCancelled), 0);
  if (in.target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(in.target.parent_path(), ec);
    if (ec) co_return result_of({}, "error", "could not create target directory: " + ec.message(), 0);
  }
  {
    std::error_code ec;
    const bool existed = fs::exists(in.target, ec);
    auto snapping = ports.kernel.history->take_undo_snapshot({in.target.string()});
    const std::optional<std::string> line = co_await std::move(snapping);
    if (line && is_undo_snapshot_warning(*line, existed))
      co_return result_of({}, "error",
                          *line + ". Refusing to write file without a recoverable undo snapshot.", 0);
  }
  const PageBuildRequest& page = *in.page;
  BuildPromptPieces pieces = model_build_pieces(page, run->request_read(), in.request);
  pieces.asset_block = in.asset_block;
  const uint32_t budget = read_model_loop_limits(env).attempts;
  uint32_t turns = 0;
  std::optional<std::string> previous_model_error;
  std::vector<std::string> changed;
  for (uint32_t attempt = 1;; ++attempt) {
    if (run->is_cancelled())
      co_return result_of({}, "cancelled", std::string(kernel::kBuildCancelled), turns);
    if (budget >= 2)
      thinking(run, fmt::format(
                        "best-of-N build (budget: {}): fresh authoring attempt {} - keeping the first that "
                        "passes the verify gate; retrying until one passes, the best partial ships, or the "
                        "run is cancelled",
                        budget, attempt));
    auto looping = run_model_directed_build_loop(
        ports,
        ModelLoopRequest{.run = run,
                         .model = in.model,
                         .request = in.request,
                         .target = in.target,
                         .pieces = pieces,
                         .canvas_build = page.expect_canvas || page.is_game ||
                                         text::ascii_lower(in.request).find("canvas") != std::string::npos ||
                                         text::ascii_lower(in.request).find("webgl") != std::string::npos,
                         .game = page.is_game});
    ModelLoopOutcome loop = co_await std::move(looping);
    turns += loop.turns;
    for (const auto& f : loop.changed_files)
      if (std::find(changed.begin(), changed.end(), f) == changed.end()) changed.push_back(f);
    loop.changed_files = changed;
    if (loop.status == "done") co_return result_of(loop, "done", loop.text, turns);
    if (loop.status == "cancelled" || loop.text.find(kernel::kBuildCancelled) != std::string::npos)
      co_return result_of(loop, "cancelled", loop.text, turns);
    const std::string cut = text::utf8_prefix_chars(loop.text, 140);
    if (is_model_directed_incomplete(loop.text)) {
      if (attempt >= budget) co_return result_of(loop, "incomplete", loop.text, turns);
      thinking(run, fmt::format("Attempt {} did not converge ({}); regenerating the artifact from scratch.",
                                attempt, cut));
      previous_model_error.reset();
      continue;
    }
    // The model call itself failed: a refusal, or the same error twice, ends the build here.
    const bool repeated = previous_model_error && *previous_model_error == loop.text;
    if (loop.model_refused || repeated) {
      log::out("[operator] model-directed build stopped: the model call failed the same way again: " +
               text::utf8_prefix_chars(loop.text, 200));
      co_return result_of(loop, "error", loop.text, turns);
    }
    previous_model_error = loop.text;
    if (attempt >= budget) {
      thinking(run,
               fmt::format("Model-directed build loop could not run cleanly ({}); falling back to the legacy "
                           "full-file authoring path.",
                           text::utf8_prefix_chars(loop.text, 160)));
      co_return std::nullopt;
    }
    thinking(run,
             fmt::format("Attempt {} could not run cleanly ({}); regenerating the artifact from scratch.",
                         attempt, cut));
  }
}

}  // namespace sivo::operator_::builder
