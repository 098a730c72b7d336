// The interactive and visual page routes of a run: whether its request is one interactive page
// or game built as one web file, or a visual single page, and how that page is built.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/env.h"
#include "operator/run/interactive_outcome.h"

namespace sivo::operator_ {

struct Run;

// The builder decision: the request is one interactive page or game, built as one web file. Every
// later route of the run (the read shortcut, the project routes) is taken only when it is not. One
// file of a build made file by file is not, unless it is a page.
bool run_takes_interactive_build(const Run& run, const Env& env);

// A visual single page, when the interactive build declined the request: no desktop run, no edit of
// an existing output, no interactive artifact, generated pictures wanted, and a web page asked for
// (or "index.html" named).
bool run_takes_visual_page_build(const Run& run, const std::vector<std::string>& picture_subjects);

// How the visual page is built, the label the panel shows, and the label a finished build is
// remembered under.
struct VisualPageBuild {
  std::filesystem::path target;
  bool full_file = true;
  std::string label;
  std::string outcome_label;
};
VisualPageBuild visual_page_build(const Run& run);

}  // namespace sivo::operator_
