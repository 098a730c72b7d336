// The rich final report as the reply the person reads: a clean finish is its headline and the first
// way to use the result; anything else lists what changed, the files, the verification marks, how
// to use it and what is still needed, so a partial run says so in the reply itself. The report is
// kept under the reply's text, so the job result shows the same report.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "operator/run/final_reply.h"
#include "operator/run_gates/run_summary.h"

namespace sivo::operator_ {
struct FinalReportAsk;
}

namespace sivo::operator_::run_gates {

// The text trimmed, without its trailing full stops.
std::string tidy_detail_text(std::string_view text);

// The reply's Markdown for a report (temporary workspace prefixes removed from every path).
std::string render_rich_reply(const RichFinalReport& report);

// Composes the report of a run from what it hands over, renders it and keeps the report (its JSON)
// under the reply for the account in `keep`, when one is given; none when rich final reports are
// switched off.
std::optional<std::string> compose_rich_reply(const RunSummaryInputs& in, const PythonCompiler& compile,
                                              const Env& env = ProcessEnv::instance(),
                                              FinalReportShelf* keep = nullptr,
                                              int64_t account_id = kOwnerAccountId);

// The node's rich final report of a run as JSON: the answer composer's is kept under its answer;
// any other caller gets the one kept for the answer, else one composed from what it hands over.
// None when reports are switched off.
std::optional<nlohmann::json> node_final_report(const FinalReportAsk& ask);
// The node's reply of a run as its rendered rich report, the report kept under the reply.
std::optional<std::string> node_rich_final_reply(const RichReplyAsk& ask);

}  // namespace sivo::operator_::run_gates
