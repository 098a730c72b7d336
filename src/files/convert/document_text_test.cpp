// The document reader against stand-in converters: the page count from form feeds, the text made
// safe for HTML inside the pre block, the extension read without letter case, and each failure's
// own text.
#include "files/convert/document_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"

namespace sivo::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

// A program that prints `out` (printf format) and exits with `status`.
fs::path stand_in(const TempDir& dir, const std::string& name, const std::string& out, int status = 0) {
  const fs::path program = dir.path() / name;
  std::ofstream(program) << "#!/bin/sh\nprintf '" << out << "'\nexit " << status << "\n";
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

const std::string kPre = "<pre style='white-space:pre-wrap;font-family:inherit;line-height:1.6'>";

TEST(DocumentText, EachFormatAndEachFailureAnswersItsOwnObject) {
  TempDir dir;
  DocumentTools tools;
  tools.limit = std::chrono::seconds(20);
  tools.pdftotext = stand_in(dir, "pdftotext", "a < b & \"c\"\\fpage two\\f");
  tools.catdoc = stand_in(dir, "catdoc", "", 1);
  tools.pandoc = stand_in(dir, "pandoc", "<p>Quarterly</p>");
  const json pdf = read_document_text(dir.path() / "report.PDF", tools);
  EXPECT_EQ(
      pdf, (json{{"format", "pdf"}, {"html", kPre + "a &lt; b &amp; \"c\"\fpage two\f</pre>"}, {"pages", 2}}))
      << pdf;
  EXPECT_EQ(read_document_text(dir.path() / "NOTES.DOCX", tools),
            (json{{"format", "docx"}, {"html", "<p>Quarterly</p>"}}))
      << "pandoc's HTML as it is";
  EXPECT_EQ(read_document_text(dir.path() / "old.doc", tools), (json{{"detail", "catdoc not available"}}));
  EXPECT_EQ(read_document_text(dir.path() / "README", tools),
            (json{{"detail", "Unsupported format: .. Supported: .pdf, .doc, .docx"}}))
      << "nothing between the two full stops";

  DocumentTools none;
  EXPECT_EQ(read_document_text(dir.path() / "report.pdf", none),
            (json{{"detail", "pdftotext not available or failed"}}));
  none.pandoc = stand_in(dir, "broken-pandoc", "", 3);
  EXPECT_EQ(
      read_document_text(dir.path() / "a.docx", none),
      (json{{"detail",
             "DOCX conversion needs a bundled converter on this device; Python is not part of the mobile "
             "runtime."}}));
  none.python3 = stand_in(dir, "python3", "", 1);
  EXPECT_EQ(read_document_text(dir.path() / "a.docx", none),
            (json{{"detail", "No docx converter available (install pandoc or python-docx)"}}));
  none.python3 = stand_in(dir, "python3-ok", "First line\\nSecond & last\\n");
  EXPECT_EQ(read_document_text(dir.path() / "a.docx", none),
            (json{{"format", "docx"}, {"html", kPre + "First line\nSecond &amp; last\n</pre>"}}));
}

}  // namespace
}  // namespace sivo::files
