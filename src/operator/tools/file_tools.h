// The operator's file tools: read_file, list_files, count_lines, write_file and delete_file. Each
// takes the call's arguments and the call's path scope, works synchronously (the executor runs it
// on the blocking pool) and answers one text; refusals are texts too ("Error ...").
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "operator/code_checks/check_report.h"
#include "operator/run/run_context.h"
#include "operator/tools/file_tool_paths.h"

namespace sivo::operator_ {

// The largest file a file tool reads or writes.
inline constexpr uint64_t kMaxToolFileBytes = 10485760;

// What the node keeps of a file a tool call wrote, beyond the run's written-files list: told the
// normalised path every time, and whether the run's tool loop wrote it for the first time.
using WrittenFileRecord = std::function<void(const RunContext& run, const std::string& path, bool first)>;

struct FileToolCall {
  const nlohmann::json& args;
  const FileToolScope& scope;
  RunContext* run = nullptr;  // the written-files record and repeat counts; none outside a run
  // The automatic code checks run on every file written; none: no check runs.
  const code_checks::CodeCheckServices* code_checks = nullptr;
  // None (or an empty function): only the run's own list keeps the written file.
  const WrittenFileRecord* written = nullptr;
  // multi_edit: the path mapping's note of each edit, in edit order (none: no note).
  const std::vector<std::optional<std::string>>* edit_notes = nullptr;
};

std::string run_read_file(const FileToolCall& call);
std::string run_list_files(const FileToolCall& call);
std::string run_count_lines(const FileToolCall& call);
std::string run_write_file(const FileToolCall& call);
std::string run_delete_file(const FileToolCall& call);

// The whole file's bytes; nothing with the reason in `error`.
std::optional<std::string> read_whole(const std::filesystem::path& p, std::string& error);
// Nothing for a missing file or a regular file of at most kMaxToolFileBytes; else the reason
// ("Path is not a regular file: <path>", "File too large: <size> bytes (max <limit>)").
std::optional<std::string> check_file_size_limit(const std::filesystem::path& p);

// Adds an absolute written path once to the run's written files and, when new, a journal line;
// then tells the call's written-file record (with whether the path was new to the list).
void record_written_file(const FileToolCall& call, const std::filesystem::path& path);

}  // namespace sivo::operator_
