#include "operator/builder/shortcuts/shortcut_kit.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/private_temp.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/run/dispatch.h"
#include "operator/run/final_reply.h"
#include "operator/run/outcome_memory.h"
#include "operator/text/requested_output_paths.h"
#include "operator/text/small_text.h"
#include "server/app_state.h"

namespace sivo::operator_::shortcuts {

namespace fs = std::filesystem;
using nlohmann::json;

ShortcutRequest read_shortcut_request(std::string_view full_request, std::string_view core,
                                      const RequestRead& read, std::string_view home,
                                      std::vector<std::string> files) {
  ShortcutRequest r;
  r.full = std::string(full_request);
  r.core = std::string(core);
  r.lower = text::ascii_lower(r.core);
  r.files = std::move(files);
  r.home = std::string(home);
  r.read = read;
  return r;
}

bool names_at_most_one_output(const ShortcutRequest& r) {
  return resolve_requested_output_path(r.core, r.read, r.home).size() <= 1;
}

bool has_creation_verb(std::string_view lower) {
  for (std::string_view verb : {"create ", "write ", "make ", "save ", "put ", "generate "})
    if (lower.find(verb) != std::string_view::npos) return true;
  return false;
}

std::optional<std::string> quoted_text_after_marker(std::string_view text, std::string_view keyword) {
  if (keyword.empty()) return std::nullopt;
  const std::string lower = text::ascii_lower(text);
  const size_t at = lower.find(text::ascii_lower(keyword));
  if (at == std::string::npos) return std::nullopt;
  const size_t open = text.find('"', at + keyword.size());
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = text.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(open + 1, close - open - 1));
}

std::string strip_recent_chat_context(std::string_view request) {
  const size_t cut = request.find("\n\n[Recent chat context]");
  return std::string(text::trim(request.substr(0, cut)));
}

void emit(const ShortcutScope& scope, json event) { emit_operator_event(scope.run.get(), std::move(event)); }

void emit_thinking(const ShortcutScope& scope, std::string label) {
  emit(scope, {{"type", "op_thinking"}, {"label", std::move(label)}});
}

void remember_lesson(const ShortcutScope& scope, std::string_view label, std::string_view failure) {
  if (!scope.services.stores) return;
  scope.services.stores->remember_avoid_lesson(scope.services.node, scope.run->account_id, scope.request.core,
                                               std::string(label), redact::redact_sensitive_lines(failure));
}

void remember_success(const ShortcutScope& scope, std::string_view label,
                      const std::vector<std::string>& files, std::string_view summary) {
  if (!scope.services.stores) return;
  scope.services.stores->record_operator_outcome_memory(scope.services.node, scope.run->account_id,
                                                        scope.request.core, {std::string(label)}, files, 1,
                                                        redact::redact_sensitive_lines(summary));
}

bool ensure_working_folder(const ShortcutScope& scope) {
  if (!scope.run->project_folder.empty()) return true;
  Result<fs::path> root = ensure_private_temp_root(scope.services.data_dir);
  if (!root) return false;
  Result<fs::path> folder = reserve_artifact_dir(*root, scope.request.core);
  if (!folder) return false;
  scope.run->project_folder = *folder;
  return true;
}

OperatorResult shortcut_outcome(std::string summary, std::vector<std::string> files, bool done) {
  OperatorResult result{.iterations = 1};
  result.summary = std::move(summary);
  result.files_changed = std::move(files);
  result.status = done ? "done" : "error";
  return result;
}

Result<void> write_whole_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  // A failure is told in the file system's own words.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(errno != 0 ? std::system_category().message(errno) : "the file could not be opened");
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return fail(errno != 0 ? std::system_category().message(errno) : "the write did not complete");
  return {};
}

Result<std::string> read_whole_file(const fs::path& path) {
  std::expected<std::string, std::string> read = sivo::read_file_or_reason(path);
  if (!read) return fail(read.error());
  return std::move(*read);
}

boost::asio::awaitable<std::string> compose_build_answer(const ShortcutScope& scope, std::string line,
                                                         std::vector<std::string> files,
                                                         std::vector<std::string> verified) {
  FinalReplyInputs reply{.request = scope.request.full,
                         .closing_text = std::move(line),
                         .written = std::move(files),
                         .touched = std::move(verified),
                         .read = scope.request.read,
                         .home = scope.request.home,
                         .rich_reply = rich_reply_composer(scope.services.reports),
                         .account_id = scope.run->account_id,
                         .reports = &operator_runs(scope.state).final_reports};
  auto composing = compose_final_reply_off_loop(scope.services.node, reply);
  const FinalReply composed = co_await std::move(composing);
  co_return composed.text;
}

}  // namespace sivo::operator_::shortcuts
