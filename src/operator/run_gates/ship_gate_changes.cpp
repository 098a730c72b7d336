#include "operator/run_gates/ship_gate_changes.h"

#include <algorithm>
#include <filesystem>

#include "core/hash.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "gitops/gitops.h"

namespace sivo::operator_::run_gates {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_bytes(const std::string& file) { return read_whole_file(file); }

// Paths go to git whole: a relative one would be read against the repository's root.
bool is_untracked(const fs::path& folder, const std::string& name) {
  const auto status =
      gitops::run_git_command(folder, {"status", "--porcelain", "--untracked-files=all", "--", name});
  return status && status->success && std::string_view(status->stdout_text).starts_with("??");
}

}  // namespace

uint64_t change_hash(const std::vector<std::string>& written_files) {
  std::vector<std::string> sorted = written_files;
  std::ranges::sort(sorted);
  std::string material;
  for (const auto& file : sorted) {
    material += file;
    material += '\0';
    if (auto bytes = read_bytes(file)) material += hash::fnv1a64_hex(*bytes);
    material += '\n';
  }
  return hash::fnv1a64(material);
}

std::string file_change_diff(const std::string& file, const std::string& base) {
  const fs::path given(file);
  if (!given.has_parent_path()) return {};
  std::error_code ec;
  const fs::path path = fs::absolute(given, ec);
  if (ec) return {};
  const fs::path folder = path.parent_path();
  const std::string name = path.string();
  const std::string shown = given.filename().string();
  if (is_untracked(folder, name)) {
    auto bytes = read_bytes(file);
    if (!bytes) return {};
    const auto lines = text::split_lines(*bytes);
    std::string out = "diff --git a/" + shown + " b/" + shown + "\nnew file\n--- /dev/null\n+++ b/" + shown +
                      "\n@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
    for (auto line : lines) {
      out += '+';
      out.append(line);
      out += '\n';
    }
    return out;
  }
  std::vector<std::string> args = {"diff"};
  if (!base.empty()) args.push_back(base);
  args.insert(args.end(), {"--", name});
  const auto diff = gitops::run_git_command(folder, args);
  return diff && diff->success ? diff->stdout_text : std::string();
}

std::string cumulative_change_text(const std::vector<std::string>& written_files, const std::string& base) {
  std::string text;
  for (const auto& file : written_files) {
    text += file_change_diff(file, base);
    if (text.size() > 1800) return text::utf8_safe_cut_bytes(text, 1800) + "\n… (diff truncated)";
  }
  return text;
}

std::set<std::string> added_line_identifiers(const std::string& file, const std::string& base) {
  std::set<std::string> out;
  const std::string diff = file_change_diff(file, base);
  for (auto line : text::split_lines(diff)) {
    if (!line.starts_with('+') || line.starts_with("+++")) continue;
    for (size_t i = 1; i < line.size();) {
      auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
      if (!word(line[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < line.size() && word(line[j])) ++j;
      if (!std::isdigit(static_cast<unsigned char>(line[i]))) out.emplace(line.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

}  // namespace sivo::operator_::run_gates
