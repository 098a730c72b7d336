#include "operator/run_gates/git_checkpoint.h"

#include <fmt/format.h>

#include <expected>

#include "core/env_table.h"
#include "core/log.h"
#include "core/text.h"
#include "gitops/gitops.h"

namespace sivo::operator_::run_gates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = ".sivora/git_auto_checkpoint";

std::string joined(const std::vector<std::string>& args, std::string_view sep = " ") {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : std::string(sep)) + a;
  return out;
}

// One git step: its standard output, or the failure message of the step.
std::expected<std::string, std::string> checkpoint_git(const fs::path& root,
                                                       const std::vector<std::string>& args,
                                                       bool fixed_identity) {
  gitops::GitCallOptions options;
  if (fixed_identity) options.identity = gitops::fixed_commit_identity();
  gitops::GitResult result;
  try {
    result = gitops::run_git_command(root, args, options);
  } catch (const std::exception& e) {
    return std::unexpected("git " + joined(args) + " task panicked: " + e.what());
  }
  if (!result) return std::unexpected("failed to run git " + joined(args) + ": " + result.error().message);
  if (!result->success) {
    std::string message = "git " + joined(args) + " failed: " + std::string(text::trim(result->stderr_text));
    const std::string_view out = text::trim(result->stdout_text);
    if (!out.empty()) message += "\n; stdout: " + std::string(out);
    return std::unexpected(message);
  }
  return text::lossy_utf8(result->stdout_text);
}

std::expected<std::set<std::string>, std::string> dirty_paths(const fs::path& root,
                                                              const std::set<std::string>* only) {
  std::vector<std::string> args = {"status", "--porcelain=v1", "-z"};
  if (only != nullptr && !only->empty()) {
    args.push_back("--");
    args.insert(args.end(), only->begin(), only->end());
  }
  auto out = checkpoint_git(root, args, false);
  if (!out) return std::unexpected(out.error());
  return read_porcelain_paths(*out);
}

std::string forward_slashes(std::string path) {
  for (auto& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace

std::set<std::string> read_porcelain_paths(std::string_view output) {
  std::set<std::string> paths;
  std::vector<std::string_view> records;
  size_t start = 0;
  while (start < output.size()) {
    const size_t end = std::min(output.find('\0', start), output.size());
    records.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string_view record = records[i];
    if (record.size() < 4) continue;
    if (std::string path = forward_slashes(std::string(record.substr(3))); !path.empty())
      paths.insert(std::move(path));
    const bool moved = record[0] == 'R' || record[0] == 'C' || record[1] == 'R' || record[1] == 'C';
    if (moved && i + 1 < records.size()) {
      if (std::string original = forward_slashes(std::string(records[i + 1])); !original.empty())
        paths.insert(std::move(original));
      ++i;
    }
  }
  return paths;
}

std::string checkpoint_title(std::string_view summary) {
  // The goal's words joined by single blanks, whatever white space stood between them.
  const std::string line = text::collapse_white_space(summary);
  // Control characters (C0, DEL and C1) are left out.
  std::string clean;
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 32 || c == 127) continue;
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    clean += line[i];
  }
  const std::string_view trimmed = text::trim(clean);
  std::string title = trimmed.empty() ? std::string("verified operator change") : std::string(trimmed);
  if (text::char_count(title) > 48) title = text::utf8_prefix_chars(title, 48) + "…";
  return "sivo checkpoint: " + title;
}

std::string checkpoint_body(const std::set<std::string>& paths) {
  std::string files;
  for (const auto& p : paths) files += (files.empty() ? "" : "\n") + std::string("- ") + p;
  const gitops::GitIdentity who = gitops::fixed_commit_identity();
  return "Verified by Sivo Operator before checkpoint.\n\nFiles:\n" + files +
         "\n\nCo-authored-by: " + who.name + " <" + who.email + ">";
}

std::string git_auto_checkpoint(const Env& env, std::string_view summary,
                                const std::vector<std::string>& changed,
                                const std::function<void(nlohmann::json)>& emit) {
  if (changed.empty()) return {};
  std::error_code ec;
  const fs::path first(changed.front());
  const fs::path start = first.has_parent_path() ? first.parent_path() : fs::path(".");
  auto top = checkpoint_git(start, {"rev-parse", "--show-toplevel"}, false);
  if (!top || text::trim(*top).empty()) return {};
  const fs::path root = fs::canonical(fs::path(std::string(text::trim(*top))), ec);
  if (ec) return {};
  if (!env::on(env, "SIVO_GIT_AUTO_CHECKPOINT") && !fs::exists(root / kMarker, ec)) return {};

  auto skipped = [&](const std::string& reason) {
    log::out("[git_checkpoint] skipped/error: " + reason);
    if (emit)
      emit({{"type", "op_thinking"},
            {"label", "⚠ git checkpoint skipped: " + text::utf8_prefix_chars(reason, 180)}});
    return " Git checkpoint skipped: " + reason + ".";
  };

  std::set<std::string> kept;
  for (const auto& raw : changed) {
    fs::path path(raw);
    if (path.is_relative()) {
      const fs::path here = fs::current_path(ec);
      if (ec) return skipped("cannot resolve current dir for checkpoint: " + ec.message());
      path = here / path;
    }
    const fs::path real = fs::canonical(path, ec);
    if (ec) return skipped("cannot canonicalize changed path " + raw + ": " + ec.message());
    const fs::path below = real.lexically_relative(root);
    if (below.empty() || below.native().starts_with(".."))
      return skipped("changed path " + raw + " is outside opted-in git root " + root.string());
    const std::string rel = forward_slashes(below.generic_string());
    if (rel.empty() || rel == "." || rel == kMarker) continue;
    kept.insert(rel);
  }
  if (kept.empty()) return {};

  auto whole = dirty_paths(root, nullptr);
  if (!whole) return skipped(whole.error());
  std::vector<std::string> unrelated;
  for (const auto& p : *whole)
    if (!kept.contains(p)) unrelated.push_back(p);
  if (!unrelated.empty())
    return skipped("opt-in git checkpoint skipped because unrelated dirty files are present: " +
                   joined(unrelated, ", "));
  auto own = dirty_paths(root, &kept);
  if (!own) return skipped(own.error());
  if (own->empty()) return {};

  std::vector<std::string> add = {"add", "--"};
  add.insert(add.end(), kept.begin(), kept.end());
  if (auto added = checkpoint_git(root, add, false); !added) return skipped(added.error());
  std::vector<std::string> commit = {"commit", "--no-verify",         "-m", checkpoint_title(summary),
                                     "-m",     checkpoint_body(kept), "--"};
  commit.insert(commit.end(), kept.begin(), kept.end());
  if (auto committed = checkpoint_git(root, commit, true); !committed) return skipped(committed.error());
  auto head = checkpoint_git(root, {"rev-parse", "HEAD"}, false);
  if (!head) return skipped(head.error());
  const std::string id(text::trim(*head));
  const std::string short_id = id.substr(0, 12);
  const std::string files = joined(std::vector<std::string>(kept.begin(), kept.end()), ", ");
  log::out("[git_checkpoint] committed verified operator change " + short_id + " files=[" + files +
           "] root=" + root.string());
  if (emit)
    emit({{"type", "op_thinking"}, {"label", "✓ git checkpoint committed " + short_id + " (" + files + ")"}});
  return " Git checkpoint: `" + short_id + "`.";
}

}  // namespace sivo::operator_::run_gates
