// What the kernel tells the model after a turn that wrote its page, the way a developer looks at
// a page after an edit: the browser inspection's errors and visible text, the light render
// check's verdict, the instruction that fits what was seen, and the escalation for an error that
// keeps coming back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::kernel {

// The evidence message: the header (a structural check when the inspection says it ran without a
// browser), the inspection's summary and error sections with its visible text (or its raw text
// when it is not JSON), the render line, and the visual review's advice when there is any.
std::string developer_evidence_text(std::string_view inspection,
                                    const std::optional<std::string>& render_failure,
                                    const std::optional<std::string>& advice);

// The one-line failure after the "Light render check FAILED" marker ("light render check failed"
// when nothing follows it); empty when the evidence carries no failure.
std::string evidence_failure_signature(std::string_view evidence);

// What the backend verifier said about the artifact's folder after a write: whether it found a
// server to run, whether the server booted and answered, and what it saw.
struct BackendEvidence {
  bool ran = false;
  bool ok = false;
  std::string detail;
};

// The evidence of a backend: no runnable server yet, the stack runs, or the check failed with the
// verifier's detail.
std::string backend_evidence_text(const BackendEvidence& report);

// The one-line failure of a backend check that ran and failed (its detail's first line, "backend
// check failed" when it has none); empty when the check did not fail.
std::string backend_failure_signature(const BackendEvidence& report);

struct PageFeedbackState {
  bool page_check_failed = false;
  bool behavior_failed = false;
  bool behavior_unverified = false;
  std::string signature;
};

// One of the four fixed instructions.
std::string page_feedback_instruction(const PageFeedbackState& state);

// The message body: the evidence, with the behaviour paragraph when the page renders but the
// behaviour check failed.
std::string page_feedback_body(std::string_view evidence, const PageFeedbackState& state);

// The escalation for the same error class failing `streak` times in a row: none below three, the
// "do something different" message below five, the "ship a working version" message from five.
std::optional<std::string> same_error_escalation(std::string_view signature, uint32_t streak);

// What the deterministic page rewrite is told before the page is looked at: every shape of the
// page's actions object, so a page that hands its actions out through a function or under the old
// name is rewired to the one object the verifiers read, and the outstanding issue when there is one.
std::string pre_check_repair_hint(const std::optional<std::string>& last_issue);

// What it is told after the look found the page broken: the actions object and the reported error.
std::string error_repair_hint(std::string_view signature);

struct PageRepair {
  std::string before;              // the page as it was
  std::vector<std::string> fixes;  // what the rewrite changed, in order
};

// The page run through the shared deterministic rewrite with `hint` and written back when it
// changed; none when the page cannot be read, nothing changed or the write failed (a failed write
// leaves the page as it was).
std::optional<PageRepair> repair_page_deterministically(const std::filesystem::path& page,
                                                        std::string_view hint);

}  // namespace sivo::operator_::kernel
