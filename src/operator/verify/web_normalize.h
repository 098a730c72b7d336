// The deterministic repair of a page that failed a check: a fixed, ordered list of rewrite rules,
// most of them triggered by words of the failure text, none calling a model. A rule's candidate is
// taken only when it breaks no inline script that parsed before (such a script keeps its old text).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::verify {

struct NormalizedArtifact {
  std::string text;
  std::vector<std::string> notes;  // one per accepted change, in order
  bool changed = false;
};

struct InlineScript {
  std::string body;
  size_t tag_start = 0, body_start = 0, element_end = 0;
  bool module = false;
};

// The inline code of a page in document order (no src, no data block, not empty).
std::vector<InlineScript> collect_inline_scripts(std::string_view page);
// The script parses as JavaScript (blocking: the one script parser).
bool script_parses_cleanly(std::string_view script, bool module);
// The candidate with every inline script that parsed in `before` and no longer parses put back.
std::pair<std::string, bool> restore_broken_scripts(std::string_view before, std::string_view candidate);

NormalizedArtifact normalize_web_artifact(std::string_view page, std::string_view failure);
// The rewrite run with a failure text that names every shape of the page's actions object, so a
// page that hands its actions out through a function or under the old name is rewired to the one
// object every verifier reads, before any check has failed.
NormalizedArtifact normalize_behavior_contract_handlers(std::string_view page);

// The two clean-ups every page gets before a render (they need no failure text).
void remove_duplicate_script_includes(std::string& text, std::vector<std::string>& notes);
void remove_top_level_canvas_guard_returns(std::string& text, std::vector<std::string>& notes);

// The clean-up a spliced or rewritten page gets before it is written and rendered: the passes
// that need no failure text (the Three.js import map's addon base, three.js pinned for
// examples/js addons when the page loads them, duplicate script includes, top-level canvas guard
// returns), with the notes of those that changed it.
NormalizedArtifact post_splice_cleanup(std::string_view page);

}  // namespace sivo::operator_::verify
