// The one text the person reads when a run ends: a bare path for a path-only demand, the run's own
// words for a verbatim demand or a plain build request, else a plain account of what the run did,
// the files it wrote and the issues it left, with the file check's verdict among them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/run_context.h"

namespace sivo::operator_ {

// Why a run asked for files is not done yet, or nothing: no file written at all, or the requested
// files never written (all of them, or with the strict gate on any of them) and not on disk.
std::optional<std::string> check_output_files_written(std::string_view request, const RequestRead& read,
                                                      const std::vector<std::string>& written,
                                                      bool has_issues, bool strict_artifact_gate);

struct FinalReplyInputs {
  std::string request;
  std::string closing_text;
  std::vector<std::string> written;
  std::vector<std::string> issues;
  std::vector<std::string> touched;
  RequestRead read;
  bool strict_artifact_gate = false;
  std::string home;
};
std::string compose_final_reply(const FinalReplyInputs& in);

}  // namespace sivo::operator_
