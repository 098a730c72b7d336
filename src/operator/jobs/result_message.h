// The closing of a finished run: the result card's payload (status, summary, files, evidence,
// receipt and links), the summary the person reads, and the three records of the outcome (the
// session row's status, the closing assistant message carrying the card, and the stored
// "op_run_finished" event).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"
#include "operator/run/operator_result.h"

namespace sivo::db {
class Database;
}

namespace sivo::operator_ {

// Every line holding a credential-looking phrase replaced; cut to 6000 characters with a note.
std::string redact_and_clip_summary(std::string_view text);

// The summary trimmed and cut to `limit` characters ("…" after a cut); none for a blank text, a
// tool tag followed by JSON, JSON itself, or a text carrying tool-call markup.
std::optional<std::string> plain_summary_text(std::string_view text, size_t limit);
// The last component of each path; roots and ".." endings are left out.
std::vector<std::string> changed_file_names(const std::vector<std::string>& paths);
// The plain summary of 1200 characters, else the outcome words with the changed file names.
std::string result_summary_text(const OperatorResult& result);

// True for a one-line link to the web or to one of the node's own result pages.
bool is_linkable_result_url(std::string_view url);
// The first linkable preview, image, url or target link of a value, or of its previews.
std::optional<std::string> build_operator_result_payload_fields(const nlohmann::json& value);

// Copies a picture of a run into the uploads folder the node serves, under the name
// "sivo-look-{now_ms}.png" (the next free millisecond when a picture of the same millisecond is
// there already): its "/api/uploads/" link, or none when it is not there or cannot be copied.
std::optional<std::string> copy_screenshot_to_uploads(const std::filesystem::path& image,
                                                      const std::filesystem::path& uploads, int64_t now_ms);

// Where a run without a job shows its pictures from: the uploads folder the node serves, and the
// clock that names the copies.
struct ResultPictures {
  std::filesystem::path uploads;
  const Clock* clock = nullptr;
};

// The result card's payload, keys in ascending order. Without a job, the pictures of the pages the
// run wrote and of its evidence are copied as `pictures` says (none: they are left out).
nlohmann::json build_operator_result_payload(const OperatorResult& result,
                                             std::vector<nlohmann::json> evidence, bool job_backed,
                                             uint64_t job_id, const ResultPictures* pictures = nullptr);

// What a caller adds to a run's closing: the result items it collected from the run's events (the
// card's evidence), members of the card, and members the stored "op_run_finished" event carries
// besides its own (with them, the event carries the card under "result" too).
struct ClosingExtras {
  std::vector<nlohmann::json> evidence;
  nlohmann::json card_members = nlohmann::json::object();
  nlohmann::json event_members = nlohmann::json::object();
  // Where the closing event is filed and who is told the session finished: the node's workspace
  // filing (db/stores/operator_workspace_filing.h); none files nothing.
  db::OperatorEventSinks sinks;
  db::SessionFinishedHook on_finished;
  // Whether a failed write of the session row or of the closing event is logged (a chat turn's
  // relay tells of them; the job pump's closing is silent).
  bool log_write_failures = false;
  // How a run without a job shows its pictures on the card (none: they are left out).
  std::optional<ResultPictures> pictures;
};

// Records the outcome of a run of a conversation and session: the session row, the closing
// message (for the statuses a person reads, unless the conversation is under a continuous mandate
// or the run is a deploy canary) and the "op_run_finished" event. Nothing for conversation 0 or a
// blank session. Failures of one write leave the others. The stored event is returned. The run's
// rich final report, when there is one, goes in the card under "final_report".
std::optional<nlohmann::json> publish_operator_result(
    db::Database& db, int64_t conversation_id, std::string_view session_id, const OperatorResult& result,
    std::string_view source, std::optional<uint64_t> job_id, std::string_view task, std::string_view summary,
    std::optional<nlohmann::json> final_report = std::nullopt, const ClosingExtras& extras = {});
// The same after promoting a verified code task, with the closing line when one is given, else the
// redacted summary of the result.
std::optional<nlohmann::json> emit_operator_result(db::Database& db, int64_t conversation_id,
                                                   std::string_view session_id, const OperatorResult& result,
                                                   std::string_view source, std::optional<uint64_t> job_id,
                                                   std::optional<nlohmann::json> final_report = std::nullopt,
                                                   std::optional<std::string> closing_line = std::nullopt,
                                                   const ClosingExtras& extras = {});

}  // namespace sivo::operator_
