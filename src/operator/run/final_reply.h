// The one text the person reads when a run ends: a bare path for a path-only demand, the run's own
// words for a verbatim demand or a plain build request, else the run's rich report rendered (what
// changed, the files, the checks earned, how to use it, what is still needed), or with rich reports
// off a plain account of what the run did, the files it wrote and the issues it left; the file
// check's verdict is among the issues either way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account_cache.h"
#include "operator/run/node_reach.h"
#include "operator/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

// Why a run asked for files is not done yet, or nothing: no file written at all, or the requested
// files never written (all of them, or with the strict gate on any of them) and not on disk.
std::optional<std::string> check_output_files_written(std::string_view request, const RequestRead& read,
                                                      const std::vector<std::string>& written,
                                                      bool has_issues, bool strict_artifact_gate);

// What the rich report of a run is composed from: the request, the run's closing words, the files
// it wrote, its issues (the file check's verdict among them) and the paths it touched.
// The rich final reports composed for runs' answers (their JSON), kept per account under the
// answer's text; the operator's run records in the application state hold the node's one.
using FinalReportShelf = PerAccountCache<nlohmann::json>;

struct RichReplyAsk {
  std::string request;
  std::string closing_text;
  std::vector<std::string> written;
  std::vector<std::string> issues;
  std::vector<std::string> touched;
  int64_t account_id = kOwnerAccountId;  // whose run: reports are kept per account
  FinalReportShelf* reports = nullptr;   // where the report is kept; none: not kept
};
// Composes the run's rich report, renders it as the reply and keeps the report under the reply's
// text; none when rich reports are switched off. Blocking: it reads the files and may compile one.
using RichReplyComposer = std::function<std::optional<std::string>(const RichReplyAsk&)>;

struct FinalReplyInputs {
  std::string request;
  std::string closing_text;
  std::vector<std::string> written;
  std::vector<std::string> issues;
  std::vector<std::string> touched;
  RequestRead read;
  bool strict_artifact_gate = false;
  std::string home;
  // The rich layout; absent: the plain account.
  RichReplyComposer rich_reply;
  // The questions the run asked that nobody could answer; the reply lists them (a bare path, the
  // run's own words and a plain build's reply stay as they are).
  std::vector<std::string> self_answered;
  int64_t account_id = kOwnerAccountId;  // whose run
  FinalReportShelf* reports = nullptr;   // where the rich report is kept; none: not kept
};

struct FinalReply {
  std::string text;
  bool report_kept = false;  // the rich report is kept under `text`
};
// The reply, when any question is not blank, followed by a blank line, "questions this run answered
// for itself:" and one line per question.
std::string with_unanswered_questions(std::string reply, const std::vector<std::string>& questions);
// Blocking when a rich composer is given.
FinalReply compose_final_reply_with_report(const FinalReplyInputs& in);
std::string compose_final_reply(const FinalReplyInputs& in);
// compose_final_reply_with_report on the node's blocking pool, off the io threads that the rich
// composer would hold while it asks for the report.
boost::asio::awaitable<FinalReply> compose_final_reply_off_loop(NodeReach node, const FinalReplyInputs& in);

}  // namespace sivo::operator_
