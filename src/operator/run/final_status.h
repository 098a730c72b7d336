// The final status decision of a run: after the run and its repairs are over, the status, the
// summary and the changed-files list are mended so they say only what can be checked on disk now.
// No model is asked; every rule is a fixed test of the request, the summary, the files and the
// evidence the run left. Rules run in order; each may change the result and some end the decision.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "operator/run/evidence_watch.h"
#include "operator/run/operator_result.h"

namespace sivo::operator_ {

struct FinalStatusInputs {
  std::string core_request;
  // The run's entry in the evidence watch (none: the run is not watched, nothing is refused).
  EvidenceWatch* watch = nullptr;
  std::string run_id;
  std::optional<std::filesystem::path> notes;  // where handle notes go
  // The files the request asks for, as it names them.
  std::vector<std::string> requested_files;
  // The request only looks (at local files or a web page): a "done" run changed nothing.
  bool read_only_look = false;
};

// The placeholder markers a deliverable must not still hold, searched in this order.
inline constexpr const char* kPlaceholderMarkers[] = {
    "PLACEHOLDER", "TODO:", "FIXME:", "<fill in", "[fill in", "YOUR_ANSWER", "<answer here>"};

// The first placeholder of a text: a marker, else an angle-bracket blank ("<" letters and spaces,
// at least one space and 6 characters, ">"); none when the text holds neither.
std::optional<std::string> find_placeholder(std::string_view content);

// Rules: files de-duplicated and measured again; "done" with no handle that still holds becomes
// "partial" (and the decision ends); a written file that still holds a blank makes it "partial";
// a page the person named without a folder is given its location; a look-only request that ended
// "done" lists no files.
void finalize_run_status(const FinalStatusInputs& inputs, OperatorResult& result);

}  // namespace sivo::operator_
