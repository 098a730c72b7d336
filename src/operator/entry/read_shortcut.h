// The read shortcut: a request to show exactly what a named file holds, and nothing else, is
// answered from the file on disk with no model call. The file is read whole as UTF-8 text; its
// text without the trailing line breaks is the run's reply. A file that cannot be read (missing,
// not allowed, not UTF-8) ends the run with the read's error as its reply; there is no fall-back
// to the model, whose memory of the file is what the person asked not to be shown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/operator_result.h"
#include "operator/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorServices;
struct Run;

// The request asks for an exact reply: the lower-cased bare request (the person's words, as the
// run cut them where it started) holds "exact", "exactly", "nothing else", "contents only",
// "output only" or "verbatim".
bool request_wants_exact_reply(std::string_view bare_request);

// The file the shortcut reads for the bare request (the run's `bare_request`), "~/" joined to the home folder ("." when the
// home is not known); none when the request is not one the shortcut takes: no exact-reply word,
// self-improvement work, a write or edit verb, no read verb ("read ", "show ", "cat ", "view "),
// no path, or a web address in its place. Every test is a plain substring test.
std::optional<std::string> read_shortcut_path(std::string_view bare_request, std::string_view home);

// A whole-file read as UTF-8 text: the text and its byte count, or the error's text.
struct WholeTextRead {
  std::optional<std::string> text;
  std::string error;
};
WholeTextRead read_whole_text_file(const std::filesystem::path& path);

// The shortcut's result for a read of `path` (reply, status, iterations 1), with the tool_result
// event it sends.
struct ReadShortcutReply {
  OperatorResult result;
  nlohmann::json tool_result;
};
ReadShortcutReply read_shortcut_reply(std::string_view path, const WholeTextRead& read);

// A finished shortcut told to the panel: op_thinking with the note and the outcome, the todo
// items (all completed when the route is done) as the visible plan, then op_step_progress.
void finish_shortcut_route(RunEventSender* sender, const std::vector<nlohmann::json>& todo,
                           const OperatorResult& result, std::string_view note);

// The shortcut in the run, after the builder decision declined the request: the run's result when
// it took the request, else none and the run goes on.
boost::asio::awaitable<std::optional<OperatorResult>> read_shortcut_route(const OperatorServices& services,
                                                                          Run& run);

}  // namespace sivo::operator_
