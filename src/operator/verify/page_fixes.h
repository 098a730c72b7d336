// The page fixes that have one obviously right answer and need no model, made in the page file
// before the page-quality probe looks at it: a language on the html tag, a title, a meta
// description from the page's own first paragraph, a viewport meta, and links that go nowhere
// turned into plain text. The labels say what was repaired, so the caller can tell the user and
// hand only the rest to a model.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "operator/verify/page_quality_report.h"

namespace sivo::operator_::verify {

struct PageFixes {
  std::string text;                 // the page after the fixes
  std::vector<std::string> labels;  // the fixes made, in order; empty when nothing changed
};

// The fixes on a page's text; `request_text` is the request that produced the page (a title can
// come from it).
PageFixes deterministic_page_fixes(std::string_view page, std::string_view request_text);

// The title a request gives a page without one: its first line after the request heading, the
// polite and building words in front dropped, cut at the first punctuation; empty when nothing of
// more than 2 characters is left.
std::string title_from_request(std::string_view request_text);

struct PageFixResult {
  std::vector<std::string> fixes;  // the labels actually written to the file
};

// Reads the page, makes the fixes and writes them over the file (through a temporary file in the
// same folder, so a failed write leaves the page as it was and reports no fix). An unreadable
// page gets no fixes.
PageFixResult fix_page_file(const std::filesystem::path& page_path, std::string_view request_text);

}  // namespace sivo::operator_::verify
