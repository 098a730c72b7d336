// What every shortcut route shares: the request as the dispatcher read it once (the person's bare
// request, its lower-cased form, the files it asks for), the run it acts for, and the small steps
// each route repeats: events to the run's panel, the outcome's lines in the operator's learning
// (redacted: a lesson never keeps a secret or a command's raw output), whole-file writes and reads,
// and the built answer of the file-writing routes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "operator/run/operator_result.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_::shortcuts {

// The request as every route reads it; pure values, computed once by the dispatcher.
struct ShortcutRequest {
  std::string full;   // the operator request as given (headers and pasted context included)
  std::string core;   // the person's bare request
  std::string lower;  // the core request, ASCII lower-cased: every phrase test reads it
  // The files the request asks for; a relative one already lies in the folder reserved for it.
  std::vector<std::string> files;
  std::string home;  // what "~/" names
  RequestRead read;
};

// The request's shared values over the files the dispatcher resolved for it; `core` is the
// person's own words the caller already cut from `full_request`.
ShortcutRequest read_shortcut_request(std::string_view full_request, std::string_view core,
                                      const RequestRead& read, std::string_view home,
                                      std::vector<std::string> files);

// A route at work: the request and the run it acts for.
struct ShortcutScope {
  server::AppState& state;
  const OperatorServices& services;
  std::shared_ptr<RunContext> run;
  const ShortcutRequest& request;
};

// The request names at most one output file in all (its requested files and its other file
// tokens): a request that also names other files to change asks for more than one write.
bool names_at_most_one_output(const ShortcutRequest& r);

// "create ", "write ", "make ", "save ", "put " or "generate " in the lower-cased request.
bool has_creation_verb(std::string_view lower);

// The first double-quoted text after the first ASCII-case-insensitive occurrence of `keyword`.
std::optional<std::string> quoted_text_after_marker(std::string_view text, std::string_view keyword);

// The request's part before its pasted "[Recent chat context]" block, trimmed.
std::string strip_recent_chat_context(std::string_view request);

void emit(const ShortcutScope& scope, nlohmann::json event);
void emit_thinking(const ShortcutScope& scope, std::string label);
// A route's failure in the lessons, its secrets and credential lines hidden.
void remember_lesson(const ShortcutScope& scope, std::string_view label, std::string_view failure);
// A route's verified success in the solutions.
void remember_success(const ShortcutScope& scope, std::string_view label,
                      const std::vector<std::string>& files, std::string_view summary);

// A run without a working folder gets a standalone one reserved for it in the node's private
// temporary folder, where the tools it calls work; false when none could be reserved.
bool ensure_working_folder(const ShortcutScope& scope);

OperatorResult shortcut_outcome(std::string summary, std::vector<std::string> files, bool done);

// Writes the whole text, creating the missing parent folders; the error names the cause.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view text);
// The file's bytes, or the cause it could not be read.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The answer of a file-writing route: only the path when the request asks for a bare path, else
// the short account of what changed, the files and the check.
boost::asio::awaitable<std::string> compose_build_answer(const ShortcutScope& scope, std::string line,
                                                         std::vector<std::string> files,
                                                         std::vector<std::string> verified);

}  // namespace sivo::operator_::shortcuts
