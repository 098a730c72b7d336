// The request pre-read: once per run, before anything is routed, a small local model lane is asked
// what the request is for (what it makes, how much work it is, ten yes/no readings). Later stages
// read this record instead of asking again. A lane that is slow, down or unreadable costs nothing
// but the read: every failure gives the unknown record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {

struct OperatorRuns;

inline constexpr size_t kPreReadTextChars = 1600;
inline constexpr uint32_t kPreReadMaxTokens = 320;

// SIVO_PRE_READ_WINDOW_MS (100-600000); unset or unparsable gives 15000.
std::chrono::milliseconds pre_read_window(const Env& env);

// The strict answer schema and the two messages the lane is given.
nlohmann::json pre_read_schema();
nlohmann::json pre_read_messages(std::string_view text);

struct PreReadAnswer {
  RequestRead read;  // by main_model when readable, else the unknown record
  std::vector<std::string> picture_subjects;
  bool readable = false;
};
// Reads the lane's answer: the part from the first "{" to the last "}", each word field only when
// it is one of its words exactly, each yes/no field only for a JSON boolean; at most 8 distinct
// picture subjects of at most 60 characters.
PreReadAnswer parse_pre_read_answer(std::string_view answer);

// SIVO_PRETHINK_TAGGER exactly "1", "true" or "on".
bool pre_read_tagger_enabled(const Env& env);
// The tagger's labels merged into the read: a make from the first of make_image, make_video,
// make_doc, ask_question when the read has none, needs_tools from control_desktop when unknown.
// True when it changed something (the read is then by the tagger, or by the model and the tagger).
bool merge_tagger_labels(RequestRead& read, const RequestTags& tags);

// "by=... makes=... ..." of the summary log line.
std::string pre_read_summary_line(const RequestRead& read, const std::vector<std::string>& subjects,
                                  std::string_view text);

// The things the request named to be pictured one by one, as its pre-read kept them; empty when none.
std::vector<std::string> lookup_picture_subjects(OperatorRuns& runs, std::string_view request);

// Asks the lane on `port` through the services' decision entry, the whole call bounded by the
// window (a call still going when it ends is cancelled, and the read is unknown); logs what it read
// and keeps the picture subjects for the request in `runs`.
boost::asio::awaitable<RequestRead> pre_read_request(const OperatorServices& services, OperatorRuns& runs,
                                                     std::string core_request, uint16_t port);

}  // namespace sivo::operator_
