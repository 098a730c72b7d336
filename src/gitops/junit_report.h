// Reading a pytest JUnit XML report: which testcases of one test file were collected, and did each
// pass. A pure read: one report file and one test file path in, the outcomes in document order
// out. The report is read with a small pull tokenizer of our own, because its rules (a comment may
// hold "--", a cut-off report keeps its finished testcases, an empty-element testcase is its own
// event) are not those of a conforming XML parser.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::gitops {

struct JunitCaseResult {
  std::string node_id;  // classname "::" name
  bool passed = false;  // no failure, error or skipped element inside the testcase
  bool operator==(const JunitCaseResult&) const = default;
};

// The testcases of `report_path` that belong to `test_file` (either kind of slash, ".py" or not).
// Errors: "junit report unreadable (...) - pytest did not finish writing it (os._exit / crash?)"
// and "junit report parse error: ...".
Result<std::vector<JunitCaseResult>> read_junit_report(const std::filesystem::path& report_path,
                                                       std::string_view test_file);

// The same over report text already in memory.
Result<std::vector<JunitCaseResult>> read_junit_report_text(std::string_view text,
                                                            std::string_view test_file);

}  // namespace sivo::gitops
