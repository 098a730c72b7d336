#include "operator/builder/verified_2d_pass.h"

#include <vector>

#include "core/env_table.h"
#include "operator/builder/page_io.h"
#include "operator/builder/walkthrough_gates.h"
#include "operator/verify/deterministic_2d.h"
#include "operator/verify/verified_2d.h"
#include "operator/verify/web_normalize.h"

namespace sivo::operator_::builder {

bool verified_2d_primitives_enabled(const Env& env, const RequestRead& read) {
  return env::on(env, "SIVO_ENABLE_VERIFIED_2D_GAME_PRIMITIVES_PATH") && read.makes == "game" &&
         read.real_time_3d != Tristate::yes && read.keeps_moving_on_its_own == Tristate::yes;
}

std::string apply_verified_2d_primitives(WebRepairPorts& ports, const std::filesystem::path& path,
                                         std::string text, bool enabled, std::string* write_error) {
  std::string working = text;
  std::vector<std::string> notes;
  if (verify::NormalizedArtifact shaped = verify::normalize_behavior_contract_handlers(working);
      shaped.changed) {
    working = std::move(shaped.text);
    notes.push_back("normalized behavior-contract shape (" + page_io::joined(shaped.notes, ", ") + ")");
  }
  if (enabled) {
    if (auto injected = verify::inject_verified_2d_prelude(working)) {
      working = std::move(*injected);
      notes.emplace_back("injected verified 2D game plumbing prelude");
    }
    // A game that still writes its own loop, key listeners or canvas lookup is moved onto the
    // helpers without a model call; a rewrite that breaks a script or still does not compose is
    // dropped whole, and the trace says why.
    const std::optional<std::string> issue = verify::verified_2d_composition_issue(working);
    verify::Deterministic2DRepair repaired = verify::deterministic_2d_repair(working, issue);
    if (repaired.text) working = std::move(*repaired.text);
    if (!repaired.note.empty()) notes.push_back(std::move(repaired.note));
    if (!repaired.trace.is_null()) ports.emit(std::move(repaired.trace));
  }
  std::vector<std::string> cleaned;
  verify::remove_duplicate_script_includes(working, cleaned);
  verify::remove_top_level_canvas_guard_returns(working, cleaned);
  if (!cleaned.empty()) notes.push_back("pre-render JS validation (" + page_io::joined(cleaned, ", ") + ")");
  if (notes.empty() || working == text) return text;
  if (!page_io::write_text(path, working)) {
    if (write_error) *write_error = "the file could not be written";
    return text;
  }
  emit_page_change(ports, path, text, working);
  page_io::thinking(ports, "✓ " + page_io::joined(notes, "; "));
  return working;
}

}  // namespace sivo::operator_::builder
