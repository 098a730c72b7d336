// A self-built tool's folder: the builder's files (screened name by name before anything is
// written), the manifest tool.json and the SKILL.md page; the check of such a folder, which ends
// by running the tool's own self-test in the sandbox; and the run of an earlier check against a
// new version.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "self_extension/broker.h"
#include "self_extension/task_queue.h"
#include "self_extension/tool_builder.h"

namespace sivo::self_extension {

struct ToolManifest {
  std::string name;
  std::string summary;
  std::string gap;
  std::string made_for;
  std::vector<std::string> run;
  std::vector<std::string> selftest;
  std::vector<std::string> also_called;
};

struct ToolCheck {
  std::string name;
  std::vector<std::string> files;
  std::vector<std::string> selftest;
  std::string output;
  std::string containment;
};

// A text that is the answer (a file name, a check's output), told apart from a failure sentence.
struct Text {
  std::string value;
};

template <class T>
using Checked = std::variant<T, std::string>;  // the value, or the failure sentence

// The manifest read from tool.json, or why it is not one; every field but also_called must be there.
std::expected<ToolManifest, std::string> parse_tool_manifest(std::string_view text);
std::string tool_manifest_text(const ToolManifest& manifest);
// The file's extension, lower-cased ("" when the name has no dot or only a leading one).
std::string file_extension(std::string_view name);

Checked<ToolManifest> write_tool_package(const std::filesystem::path& folder, const std::string& name,
                                         const SelfExtensionTask& job, const BuilderAnswer& answer);
Checked<Text> find_check_file(const std::vector<std::string>& run, const std::vector<std::string>& selftest);
// The folder's files as a tool may hold them (one folder deep, no hidden files, links or special
// files, at most 64 KiB each, of the eight kinds), "/"-separated in listing order; or the first
// refusal.
Checked<std::vector<std::string>> collect_tool_files(const std::filesystem::path& folder);
// collect_tool_files sorted, refused past the file limit.
Checked<std::vector<std::string>> count_tool_files(const std::filesystem::path& folder);
// True when the word, lower-cased, ends with "." and one of the eight tool file kinds.
bool is_tool_file_name(std::string_view word);
// Adds the trimmed name when it is 3 to 120 bytes and not there already in any letter case.
void add_also_called_name(std::vector<std::string>& also_called, std::string_view candidate);
Checked<ToolCheck> check_tool_package(const BrokerHost& host, const std::filesystem::path& folder,
                                      const std::string& expected_name);
Checked<Text> run_previous_check(const BrokerHost& host, const std::filesystem::path& folder,
                                 const std::vector<std::string>& selftest);

// The first `n` lines of the text joined by " / ".
std::string join_first_lines(std::string_view text, size_t n);

}  // namespace sivo::self_extension
