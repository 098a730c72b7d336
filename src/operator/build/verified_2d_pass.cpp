#include "operator/build/verified_2d_pass.h"

#include <vector>

#include "operator/build/page_io.h"
#include "operator/build/walkthrough_gates.h"
#include "operator/verify/verified_2d.h"
#include "operator/verify/web_normalize.h"

namespace sivo::operator_::build {

bool verified_2d_primitives_enabled(const Env& env, const RequestRead& read) {
  return env::flag(env, "SIVO_ENABLE_VERIFIED_2D_GAME_PRIMITIVES_PATH") && read.makes == "game" &&
         read.real_time_3d != Tristate::yes && read.keeps_moving_on_its_own == Tristate::yes;
}

std::string apply_verified_2d_primitives(WebRepairPorts& ports, const std::filesystem::path& path,
                                         std::string text, bool enabled) {
  std::string working = text;
  std::vector<std::string> notes;
  if (enabled) {
    if (auto injected = verify::inject_verified_2d_prelude(working)) {
      working = std::move(*injected);
      notes.emplace_back("injected verified 2D game plumbing prelude");
    }
  }
  std::vector<std::string> cleaned;
  verify::remove_duplicate_script_includes(working, cleaned);
  verify::remove_top_level_canvas_guard_returns(working, cleaned);
  if (!cleaned.empty()) notes.push_back("pre-render JS validation (" + page_io::joined(cleaned, ", ") + ")");
  if (notes.empty() || working == text) return text;
  if (!page_io::write_text(path, working)) return text;
  emit_page_change(ports, path, text, working);
  page_io::thinking(ports, "✓ " + page_io::joined(notes, "; "));
  return working;
}

}  // namespace sivo::operator_::build
