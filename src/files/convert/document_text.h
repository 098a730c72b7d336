// A PDF or Word document as a readable text view: pdftotext for a PDF (its pages counted by the
// form feeds it writes), pandoc for DOCX with python-docx as the fallback, catdoc for DOC. Plain
// text is HTML-escaped and wrapped in a pre block. Every program runs through the process runner
// with a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/env.h"

namespace sivo::files {

struct DocumentTools {
  std::filesystem::path pdftotext, pandoc, catdoc, python3;  // absolute; empty when missing
  std::chrono::milliseconds limit{120'000};
};

// The system's own python3 (the one its python3-docx belongs to) before the search path's.
DocumentTools find_document_tools(const Env& env);

// {"html", "format", ["pages"]} or {"detail"}.
nlohmann::json read_document_text(const std::filesystem::path& file, const DocumentTools& tools);

// "&", "<", ">" escaped, wrapped in the pre block.
std::string text_pre_block(std::string_view text);

}  // namespace sivo::files
