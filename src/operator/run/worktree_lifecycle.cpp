#include "operator/run/worktree_lifecycle.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <system_error>

#include "core/env_table.h"
#include "core/log.h"
#include "core/text.h"
#include "gitops/gitops.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;
namespace br = pipeline_steps;

namespace {

std::vector<std::string> with_exclusions(std::vector<std::string> args) {
  const auto& ex = br::evidence_exclusions();
  args.insert(args.end(), ex.begin(), ex.end());
  return args;
}

std::string git_text(const fs::path& where, const std::vector<std::string>& args) {
  auto r = gitops::run_git_command(where, args);
  if (!r || !r->success) return {};
  return std::string(text::trim(r->stdout_text));
}

std::string git_failure_text(const gitops::GitResult& r) {
  if (!r) return r.error().message;
  return join_nonempty_lines(r->stdout_text, r->stderr_text);
}

void emit_to(const br::EventSink& emit, json event) {
  if (emit) emit(std::move(event));
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

bool stale(const fs::path& p, int64_t max_age, const Clock& clock) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return unix_seconds(clock.system_now()) - st.st_mtim.tv_sec >= max_age;
}

}  // namespace

std::string git_output_text(const fs::path& repo, const std::vector<std::string>& args) {
  const gitops::GitResult result = gitops::run_git_command(repo, args);
  if (!result) return {};
  std::string out(text::trim(result->stdout_text));
  const std::string_view err = text::trim(result->stderr_text);
  if (!err.empty()) out += "\n" + std::string(err);
  return out;
}

std::vector<std::string> git_nul_list(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  const gitops::GitResult result = gitops::run_git_command(repo, args);
  if (!result || !result->success) return out;
  std::string_view rest = result->stdout_text;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    if (end != 0) out.push_back(text::lossy_utf8(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return out;
}

std::string original_repo_status(const fs::path& repo_root) {
  return git_text(repo_root, {"status", "--porcelain", "--untracked-files=all"});
}

fs::path worktree_patch_store(const fs::path& data_dir) { return data_dir / "worktree_patches"; }

std::optional<fs::path> save_worktree_patch(const fs::path& worktree, const std::string& base,
                                            const fs::path& store, const Clock& clock) {
  (void)gitops::run_git_command(worktree, with_exclusions({"add", "-A", "-N", "--", "."}));
  auto diff = gitops::run_git_command(worktree, with_exclusions({"diff", "--no-color", base, "--", "."}));
  if (!diff || !diff->success || text::trim(diff->stdout_text).empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(store, ec);
  if (ec) return std::nullopt;
  const std::string name = worktree.filename().empty() ? "worktree" : worktree.filename().string();
  const fs::path file = store / fmt::format("{}-{}.patch", name, unix_seconds(clock.system_now()));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << diff->stdout_text;
  if (!out) return std::nullopt;
  return file;
}

std::string evidence_patch_text(const std::string& raw) {
  if (text::trim(raw).empty()) return "(no applyable patch)";
  if (raw.size() <= 200000) return raw;
  return text::lossy_utf8(std::string_view(raw).substr(0, 200000)) +
         fmt::format(
             " \n... [PATCH TRUNCATED at 200KB; {} bytes total; re-run with "
             "SIVO_OPERATOR_PRESERVE_WORKTREE=1 to "
             "keep the worktree]",
             raw.size());
}

bool preserve_worktree_switch(const Env& env) {
  // The first one set decides.
  if (env.get("SIVO_OPERATOR_PRESERVE_WORKTREE")) return env::on(env, "SIVO_OPERATOR_PRESERVE_WORKTREE");
  return env::on(env, "SIVO_OPERATOR_PRESERVE_CODE_WORKTREE");
}

void finish_code_worktree(const WorktreeEndInputs& in, PipelineState& state) {
  const br::CodeWorktreeIsolation& iso = in.isolation;
  const Env& env = in.env ? *in.env : ProcessEnv::instance();
  // The person's checkout must be as it was when the worktree was made.
  if (original_repo_status(iso.repo_root) != in.baseline_status) {
    state.issues.emplace_back(
        "Original repo changed during isolated Operator run; refusing to call this safe.");
    state.final_status = "error";
    emit_to(in.emit,
            {{"type", "op_error"},
             {"error",
              "Original repo changed during isolated Operator run. Review git status before trusting "
              "these changes."}});
  }

  const fs::path& wt = iso.worktree_root;
  const std::string& base = iso.base_head;
  std::string status = git_output_text(wt, with_exclusions({"status", "--short", "--", "."}));
  std::string stat = git_output_text(wt, with_exclusions({"diff", "--stat", base, "--", "."}));
  std::vector<std::string> names =
      git_nul_list(wt, with_exclusions({"diff", "--name-only", "-z", base, "--", "."}));
  for (auto& n :
       git_nul_list(wt, with_exclusions({"ls-files", "--others", "--exclude-standard", "-z", "--", "."})))
    if (std::ranges::find(names, n) == names.end()) names.push_back(std::move(n));
  (void)gitops::run_git_command(wt, with_exclusions({"add", "-A", "-N", "--", "."}));
  auto diff = gitops::run_git_command(wt, with_exclusions({"diff", "--no-color", base, "--", "."}));
  const std::string patch = evidence_patch_text(diff && diff->success ? diff->stdout_text : std::string());
  std::string changed;
  for (size_t i = 0; i < names.size(); ++i) changed += (i ? "\n" : "") + names[i];
  const std::string evidence =
      "Worktree isolation evidence:\n- Original project dir: " + iso.original_project_dir.string() +
      "\n- Original git root: " + iso.repo_root.string() + "\n- Isolated worktree: " + wt.string() +
      "\n- Active project dir: " + iso.project_dir.string() + "\n- Branch: " + iso.branch +
      "\n- Base commit: " + base + "\n- Changed files:\n" +
      (changed.empty() ? "(no changed files)" : changed) + "\n- Status:\n" +
      (status.empty() ? "(no working tree changes)" : status) + "\n- Diff stat:\n" +
      (stat.empty() ? "(no diff stat)" : stat) + "\n\n===FULL PATCH (git apply -p1 <this>)===\n" + patch;
  emit_to(in.emit, {{"type", "op_worktree_diff"},
                    {"worktree_root", wt.string()},
                    {"project_dir", iso.project_dir.string()},
                    {"branch", iso.branch},
                    {"summary", evidence}});
  if (changed.empty() && state.final_status == "done" && state.files_changed.empty()) {
    state.issues.emplace_back("Worktree isolation produced no code diff for a task that required code work.");
    state.final_status = "error";
  }
  state.summary += "\n\n" + evidence;

  if (state.final_status == "done" && in.honesty_check) {
    if (auto message = in.honesty_check(state)) {
      state.issues.push_back(*message);
      state.final_status = "error";
      state.summary = "Could not honestly verify completion: " + *message + "\n\n" +
                      std::string(text::trim(state.summary));
    }
  }

  bool removed = false;
  std::string reason, note;
  const bool preserve = preserve_worktree_switch(env);
  const bool clean_end = state.final_status == "done" || state.final_status == "cancelled";
  // Every ending takes the worktree and its branch out of the person's repository unless asked to
  // keep them: what the run changed stays as the patch saved first.
  if (!preserve) {
    std::string patch_note;
    const std::string original_head = git_text(iso.repo_root, {"rev-parse", "HEAD"});
    if (!original_head.empty()) {
      if (auto saved = save_worktree_patch(wt, original_head, worktree_patch_store(in.data_dir), in.clock)) {
        std::error_code ec;
        patch_note = fmt::format("; child delta preserved at {} ({} bytes)", saved->string(),
                                 fs::file_size(*saved, ec));
        log::out("[Operator] worktree cleanup: preserved child patch " + saved->string());
      }
    }
    std::optional<std::string> failed;
    auto unlock = gitops::run_git_command(iso.repo_root, {"worktree", "unlock", wt.string()});
    if (!unlock) {
      failed = unlock.error().message;
    } else if (!unlock->success) {
      const std::string why = text::ascii_lower(git_failure_text(unlock));
      if (why.find("not locked") == std::string::npos)
        failed = "git worktree unlock failed: " + git_failure_text(unlock);
    }
    if (!failed) {
      auto gone = gitops::run_git_command(iso.repo_root, {"worktree", "remove", "--force", wt.string()});
      if (!gone)
        failed = gone.error().message;
      else if (!gone->success)
        failed = "git worktree remove failed: " + git_failure_text(gone);
    }
    std::string detail;
    if (!failed) {
      auto pruned = gitops::run_git_command(iso.repo_root, {"worktree", "prune"});
      if (!pruned)
        failed = pruned.error().message;
      else if (pruned->success)
        detail = "worktree unlocked, removed, and pruned" + patch_note;
      else
        detail = "worktree removed; git worktree prune reported: " + git_failure_text(pruned);
    }
    if (!failed) {
      // The branch held only the worktree; its delta is in the patch file.
      (void)gitops::run_git_command(iso.repo_root, {"branch", "-D", iso.branch});
      removed = true;
      if (clean_end) {
        reason = "successful_clean_run";
        note = "The isolated worktree diff was captured above; the locked worktree was then " + detail + ".";
      } else {
        reason = "final_status=" + state.final_status;
        // As short as a kept worktree's note was: the run's summary is cut for its closing event.
        note =
            "The run did not finish cleanly: its changes stay in the diff above, and the worktree was "
            "removed.";
      }
    } else {
      reason = "cleanup_failed";
      note =
          "The isolated worktree diff was captured above, but cleanup failed and the worktree was preserved "
          "for "
          "manual repair: " +
          *failed;
    }
  } else if (state.final_status == "done") {
    reason = "explicit_preservation_requested";
    note = "These changes remain in the isolated worktree because explicit worktree preservation is enabled.";
  } else {
    reason = "final_status=" + state.final_status;
    note = "These changes remain in the isolated worktree for repair because the run did not finish cleanly.";
  }
  emit_to(in.emit, {{"type", "op_worktree_lifecycle"},
                    {"removed", removed},
                    {"reason", reason},
                    {"final_status", state.final_status},
                    {"worktree_root", wt.string()},
                    {"project_dir", iso.project_dir.string()},
                    {"branch", iso.branch},
                    {"note", note}});
  emit_to(in.emit, {{"type", "op_thinking"}, {"label", note}});
  state.summary += "\n\n" + note;
  br::ActiveWorktrees::instance().remove(wt);
}

void collect_stale_worktrees(const fs::path& run_folder, const fs::path& temp_root, const fs::path& data_dir,
                             const br::EventSink& emit, const Clock& clock, int64_t max_age_secs) {
  Result<fs::path> root = br::resolve_git_root(run_folder);
  if (!root) return;
  auto listing = gitops::run_git_command(*root, {"worktree", "list", "--porcelain"});
  if (!listing) return;
  std::vector<std::string> messages;
  const fs::path base = br::operator_code_worktrees_dir(temp_root);
  std::error_code ec;
  fs::path canon_base = fs::canonical(base, ec);
  if (ec) canon_base = base;
  const fs::path store = worktree_patch_store(data_dir);
  const std::string prefix = "refs/heads/" + std::string(br::kOperatorBranchPrefix);
  if (listing->success) {
    std::string_view rest = listing->stdout_text;
    while (!rest.empty()) {
      const size_t end = rest.find("\n\n");
      const std::string_view block = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      std::string path, ref;
      for (std::string_view line : text::split_lines(block)) {
        if (line.starts_with("worktree ")) path = std::string(line.substr(9));
        if (line.starts_with("branch ")) ref = std::string(line.substr(7));
      }
      if (path.empty() || !ref.starts_with(prefix) || ref.size() == prefix.size()) continue;
      std::error_code pec;
      fs::path canon = fs::canonical(path, pec);
      if (!(is_within(pec ? fs::path(path) : canon, canon_base) || is_within(fs::path(path), canon_base)))
        continue;
      if (br::ActiveWorktrees::instance().contains(path) || !stale(path, max_age_secs, clock)) continue;
      // Whatever the worktree still holds is kept as a patch before it goes.
      const std::string head = git_text(path, {"rev-parse", "HEAD"});
      if (!head.empty()) {
        if (auto saved = save_worktree_patch(path, head, store, clock))
          messages.push_back("saved the delta of stale operator worktree " + path + " to " + saved->string());
      }
      (void)gitops::run_git_command(*root, {"worktree", "unlock", path});
      auto gone = gitops::run_git_command(*root, {"worktree", "remove", "--force", path});
      if (!gone)
        messages.push_back("could not start stale operator worktree removal for " + path + ": " +
                           gone.error().message);
      else if (gone->success)
        messages.push_back("removed stale operator worktree " + path);
      else
        messages.push_back("could not remove stale operator worktree " + path + ": " +
                           git_failure_text(gone));
    }
  }
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    std::error_code sec;
    const auto st = fs::symlink_status(p, sec);
    if (sec || fs::is_symlink(st) || !fs::is_directory(st)) continue;
    if (br::ActiveWorktrees::instance().contains(p) || !stale(p, max_age_secs, clock)) continue;
    std::error_code rec;
    fs::remove_all(p, rec);
    if (rec)
      messages.push_back("could not remove stale operator worktree directory " + p.string() + ": " +
                         rec.message());
    else
      messages.push_back("removed stale operator worktree directory " + p.string());
  }
  (void)gitops::run_git_command(*root, {"worktree", "prune"});
  if (messages.empty()) return;
  std::string summary;
  for (size_t i = 0; i < messages.size(); ++i) summary += (i ? "\n" : "") + messages[i];
  emit_to(emit, {{"type", "op_worktree_gc"},
                 {"git_root", root->string()},
                 {"max_age_seconds", max_age_secs},
                 {"summary", summary}});
}

}  // namespace sivo::operator_
