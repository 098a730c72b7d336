// The deterministic 2D repair of canvas games on the verified 2D path: a model that was told to
// compose its game from the prelude helpers often still writes its own plumbing (a hand-made
// animation loop, key listeners filling a keys object, a raw canvas and context lookup,
// full-surface clearing, its own copies of the helpers). This rewrites such scripts onto the
// helpers without a model call, by text edits at statement positions of each inline script's
// syntax tree (eight named transforms). The whole result is kept only when every inline script
// still parses and the page then composes from the helpers; otherwise the page stays as it was
// and the reason is reported.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::verify {

// The ids the repair can aim at, each list sorted without repeats: canvas elements, div
// elements, and restart controls (a button, link or input whose lower-cased id contains
// "restart", or any element whose lower-cased id is "restart" or "restartbtn").
struct PageElementIds {
  std::vector<std::string> canvas_ids;
  std::vector<std::string> div_ids;
  std::vector<std::string> restart_ids;
};

// One inline script of a page, as the repair sees it.
struct PageScript {
  std::string open_tag;
  std::string body;
  size_t tag_start = 0;
  size_t body_start = 0;
  size_t body_end = 0;
  size_t line = 1;  // 1-based line of the body's first byte
  bool module = false;
  bool repairable = true;  // every script but the prelude's own
};

// Which plumbing declarations the scripts of one page already hold; passed from script to script
// in document order, so the first script that declares a piece keeps it.
struct PlumbingDeclarationsSeen {
  bool canvas_ctx_pair = false;
  bool input = false;
  bool loop = false;
  bool restart_btn = false;
  bool canvas = false;
  bool ctx = false;
};

struct ScriptRepairOutcome {
  std::string text;
  std::vector<std::string> labels;  // the transforms that changed it, once each, in order of first use
};

// What one page repair did: the page to go on with (none when it stays as it was), the note to
// add and the trace event to send (both empty when nothing was to be done).
struct Deterministic2DRepair {
  std::optional<std::string> text;
  std::string note;
  nlohmann::json trace;
};

std::vector<PageScript> collect_page_scripts(std::string_view page);
// The first inline script that does not parse: "inline script near artifact line N failed
// tree-sitter parse: …"; none when all parse.
std::optional<std::string> first_inline_script_parse_failure(std::string_view page);
PageElementIds collect_page_element_ids(std::string_view page);
ScriptRepairOutcome repair_2d_script(std::string_view script, bool module, const PageElementIds& ids,
                                     PlumbingDeclarationsSeen& seen);
// `issue_before` is the page's composition problem before the repair (none when it had none).
Deterministic2DRepair deterministic_2d_repair(std::string_view page,
                                              const std::optional<std::string>& issue_before);

}  // namespace sivo::operator_::verify
