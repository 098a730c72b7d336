// add, commit, restore, reset and revert in process.
#include <fmt/format.h>

#include "core/text.h"
#include "gitops/git_lib.h"

namespace sivo::gitops {
namespace {

// The paths after "--", else the positional arguments; none or only "." means everything.
std::vector<std::string> path_list(git_repository* repo, const std::vector<std::string>& args) {
  const SplitArgs split = split_at_double_dash(args);
  std::vector<std::string> paths = split.pathspecs;
  if (paths.empty())
    for (const auto& a : split.flags)
      if (!a.starts_with('-')) paths.push_back(a);
  if (paths.empty() || (paths.size() == 1 && paths[0] == ".")) return {"*"};
  return normalize_pathspecs(repo, paths);
}

std::string short_flag_letters(const std::vector<std::string>& args) {
  std::string letters;
  for (const auto& a : args)
    if (a.starts_with('-') && !a.starts_with("--")) letters += a.substr(1);
  return letters;
}

Result<IndexPtr> open_index(git_repository* repo) {
  git_index* raw = nullptr;
  const int rc = git_repository_index(&raw, repo);
  if (rc != 0) return fail("gitops: cannot open index: " + library_error_text(rc));
  return IndexPtr(raw);
}

Status write_index(git_index* index) {
  const int rc = git_index_write(index);
  if (rc != 0) return fail("gitops: writing index failed: " + library_error_text(rc));
  return {};
}

// HEAD's commit, or none on an unborn branch.
CommitPtr head_commit(git_repository* repo) {
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, repo, "HEAD^{commit}") != 0) return nullptr;
  return CommitPtr(reinterpret_cast<git_commit*>(obj));
}

TreePtr tree_of(git_commit* commit) {
  git_tree* t = nullptr;
  if (!commit || git_commit_tree(&t, commit) != 0) return nullptr;
  return TreePtr(t);
}

std::string oid_hex(const git_oid* oid) {
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, oid);
  return hex;
}

}  // namespace

GitResult do_add(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  auto r = discover_repository(repo);
  if (!r) return std::unexpected(r.error());
  auto index = open_index(r->get());
  if (!index) return std::unexpected(index.error());
  PathspecArray ps(path_list(r->get(), args));
  // git add stages new and changed files and, since git 2.0, removals of tracked files too.
  int rc = git_index_add_all(index->get(), &ps.array, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr);
  if (rc == 0) rc = git_index_update_all(index->get(), &ps.array, nullptr, nullptr);
  if (rc != 0) return fail("gitops: git add failed: " + library_error_text(rc));
  if (auto w = write_index(index->get()); !w) return std::unexpected(w.error());
  return git_ok();
}

GitResult do_commit(const std::filesystem::path& repo, const std::vector<std::string>& args,
                    const std::optional<GitIdentity>& identity) {
  auto r = discover_repository(repo);
  if (!r) return std::unexpected(r.error());
  git_repository* rp = r->get();
  const SplitArgs split = split_at_double_dash(args);
  std::vector<std::string> messages;
  bool expect_message = false;
  for (const auto& a : split.flags) {
    if (expect_message) {
      messages.push_back(a);
      expect_message = false;
    } else if (a == "-m" || a == "--message") {
      expect_message = true;
    } else if (!a.starts_with('-') || a.starts_with("--")) {
      expect_message = false;
    } else {
      expect_message = a.find('m') != std::string::npos;
    }
  }
  if (messages.empty())
    if (auto p = first_positional(split.flags)) messages.push_back(*p);
  if (messages.empty()) return fail("gitops: `git commit` needs a message");
  // Each message a paragraph, as given: nothing is trimmed or added.
  std::string message;
  for (size_t i = 0; i < messages.size(); ++i) message += (i ? "\n\n" : "") + messages[i];

  auto index = open_index(rp);
  if (!index) return std::unexpected(index.error());
  CommitPtr parent = head_commit(rp);
  TreePtr parent_tree = tree_of(parent.get());

  if (!split.pathspecs.empty()) {
    git_diff* raw = nullptr;
    const int rc = git_diff_tree_to_index(&raw, rp, parent_tree.get(), index->get(), nullptr);
    if (rc != 0) return fail("gitops: cannot inspect staged changes: " + library_error_text(rc));
    DiffPtr diff(raw);
    std::vector<std::string> outside;
    for (size_t i = 0; i < git_diff_num_deltas(raw); ++i) {
      const git_diff_delta* d = git_diff_get_delta(raw, i);
      const std::string path =
          d->new_file.path ? d->new_file.path : (d->old_file.path ? d->old_file.path : "");
      bool inside = false;
      for (const auto& spec : split.pathspecs)
        inside = inside || path == spec || path.starts_with(spec + "/");
      if (!inside) outside.push_back(path);
    }
    if (!outside.empty()) {
      std::string list;
      for (size_t i = 0; i < outside.size(); ++i) list += (i ? ", " : "") + outside[i];
      return fail(
          "gitops: `git commit -- <paths>` cannot be honoured exactly: these staged paths are outside the "
          "pathspec "
          "and would be included: " +
          list);
    }
  }

  if (has_arg(args, "--all") || short_flag_letters(args).find('a') != std::string::npos) {
    git_status_options opts = GIT_STATUS_OPTIONS_INIT;
    opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    opts.flags = 0;
    git_status_list* raw = nullptr;
    const int rc = git_status_list_new(&raw, rp, &opts);
    if (rc != 0) return fail("gitops: status failed: " + library_error_text(rc));
    StatusListPtr list(raw);
    for (size_t i = 0; i < git_status_list_entrycount(raw); ++i) {
      const git_status_entry* e = git_status_byindex(raw, i);
      if (!e->index_to_workdir) continue;
      const char* path = e->index_to_workdir->old_file.path;
      if (!path || !text::is_valid_utf8(path)) continue;
      if (e->status & GIT_STATUS_WT_DELETED)
        (void)git_index_remove_bypath(index->get(), path);
      else if (e->status & (GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED))
        (void)git_index_add_bypath(index->get(), path);
    }
    if (auto w = write_index(index->get()); !w) return std::unexpected(w.error());
  }

  git_oid tree_id;
  int rc = git_index_write_tree(&tree_id, index->get());
  if (rc != 0) return fail("gitops: write_tree failed: " + library_error_text(rc));
  git_tree* tree_raw = nullptr;
  rc = git_tree_lookup(&tree_raw, rp, &tree_id);
  if (rc != 0) return fail("gitops: find_tree failed: " + library_error_text(rc));
  TreePtr tree(tree_raw);
  auto sig = commit_signature(rp, identity);
  if (!sig) return std::unexpected(sig.error());
  if (parent && git_oid_equal(git_tree_id(parent_tree.get()), &tree_id))
    return git_failed("nothing to commit, working tree clean\n");
  const git_commit* parents[1] = {parent.get()};
  git_oid commit_id;
  rc = git_commit_create(&commit_id, rp, "HEAD", sig->get(), sig->get(), nullptr, message.c_str(), tree.get(),
                         parent ? 1 : 0, parents);
  if (rc != 0) return fail("gitops: commit failed: " + library_error_text(rc));
  return git_ok(oid_hex(&commit_id) + "\n");
}

GitResult do_restore(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  auto r = discover_repository(repo);
  if (!r) return std::unexpected(r.error());
  git_repository* rp = r->get();
  const bool staged = has_arg(args, "--staged");
  const bool worktree = has_arg(args, "--worktree");
  const std::vector<std::string> paths = path_list(rp, args);
  CommitPtr head = head_commit(rp);
  TreePtr head_tree = tree_of(head.get());
  PathspecArray ps(paths);
  git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
  opts.checkout_strategy = GIT_CHECKOUT_FORCE;
  if (!(paths.size() == 1 && paths[0] == "*")) {
    opts.paths = ps.array;
    opts.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
  }
  if (staged && worktree) {
    // Both from HEAD: the tree checkout writes the files and the index entries, and removes the
    // files HEAD does not hold that the index tracked.
    if (head_tree) {
      const int rc = git_checkout_tree(rp, reinterpret_cast<git_object*>(head_tree.get()), &opts);
      if (rc != 0) return fail("gitops: restore --worktree failed: " + library_error_text(rc));
    }
  }
  if (staged) {
    auto index = open_index(rp);
    if (!index) return std::unexpected(index.error());
    if (head) {
      const int rc = git_reset_default(rp, reinterpret_cast<git_object*>(head.get()), &ps.array);
      if (rc != 0) return fail("gitops: restore --staged failed: " + library_error_text(rc));
    } else {
      const int rc = git_index_clear(index->get());
      if (rc != 0) return fail("gitops: clearing index failed: " + library_error_text(rc));
      if (auto w = write_index(index->get()); !w) return std::unexpected(w.error());
    }
  } else {
    // The working tree alone comes from the index, as git does: staged work survives.
    const int rc = git_checkout_index(rp, nullptr, &opts);
    if (rc != 0) return fail("gitops: restore --worktree failed: " + library_error_text(rc));
  }
  return git_ok();
}

GitResult do_reset(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  auto r = discover_repository(repo);
  if (!r) return std::unexpected(r.error());
  git_repository* rp = r->get();
  const SplitArgs split = split_at_double_dash(args);
  const bool hard = has_arg(split.flags, "--hard"), soft = has_arg(split.flags, "--soft");
  const std::string target = first_positional(split.flags).value_or("HEAD");
  git_object* obj = nullptr;
  int rc = git_revparse_single(&obj, rp, target.c_str());
  if (rc != 0)
    return fail(fmt::format("gitops: reset: cannot resolve {}: {}", target, library_error_text(rc)));
  ObjectPtr o(obj);
  if (!split.pathspecs.empty()) {
    // With paths git resets only those index entries, and refuses the modes that would touch
    // more than the index.
    if (hard) return git_failed("fatal: Cannot do hard reset with paths.\n");
    if (soft) return git_failed("fatal: Cannot do soft reset with paths.\n");
    git_object* commit = nullptr;
    rc = git_object_peel(&commit, obj, GIT_OBJECT_COMMIT);
    if (rc != 0)
      return fail(fmt::format("gitops: reset: cannot resolve {}: {}", target, library_error_text(rc)));
    ObjectPtr c(commit);
    PathspecArray ps(normalize_pathspecs(rp, split.pathspecs));
    rc = git_reset_default(rp, commit, &ps.array);
    if (rc != 0) return fail("gitops: reset failed: " + library_error_text(rc));
    return git_ok();
  }
  const git_reset_t mode = hard ? GIT_RESET_HARD : soft ? GIT_RESET_SOFT : GIT_RESET_MIXED;
  git_object* commit = nullptr;
  rc = git_object_peel(&commit, obj, GIT_OBJECT_COMMIT);
  if (rc != 0)
    return fail(fmt::format("gitops: reset: cannot resolve {}: {}", target, library_error_text(rc)));
  ObjectPtr c(commit);
  rc = git_reset(rp, commit, mode, nullptr);
  if (rc != 0) return fail("gitops: reset failed: " + library_error_text(rc));
  return git_ok();
}

GitResult do_revert(const std::filesystem::path& repo, const std::vector<std::string>& args,
                    const std::optional<GitIdentity>& identity) {
  auto r = discover_repository(repo);
  if (!r) return std::unexpected(r.error());
  git_repository* rp = r->get();
  const auto rev = first_positional(args);
  if (!rev) return fail("gitops: `git revert` needs a commit");
  git_object* obj = nullptr;
  int rc = git_revparse_single(&obj, rp, rev->c_str());
  if (rc != 0)
    return fail(fmt::format("gitops: revert: cannot resolve {}: {}", *rev, library_error_text(rc)));
  ObjectPtr o(obj);
  git_object* cobj = nullptr;
  rc = git_object_peel(&cobj, obj, GIT_OBJECT_COMMIT);
  if (rc != 0)
    return fail(fmt::format("gitops: revert: cannot resolve {}: {}", *rev, library_error_text(rc)));
  CommitPtr reverted(reinterpret_cast<git_commit*>(cobj));
  rc = git_revert(rp, reverted.get(), nullptr);
  if (rc != 0) return fail("gitops: revert failed: " + library_error_text(rc));
  git_index* iraw = nullptr;
  rc = git_repository_index(&iraw, rp);
  if (rc != 0) return fail("gitops: cannot open index after revert: " + library_error_text(rc));
  IndexPtr index(iraw);
  if (git_index_has_conflicts(iraw))
    return git_failed("error: could not revert; conflicts remain in the working tree\n");
  const char* summary = git_commit_summary(reverted.get());
  const std::string message = fmt::format("Revert \"{}\"\n\nThis reverts commit {}.\n",
                                          summary && text::is_valid_utf8(summary) ? summary : "commit",
                                          oid_hex(git_commit_id(reverted.get())));
  git_oid tree_id;
  rc = git_index_write_tree(&tree_id, iraw);
  if (rc != 0) return fail("gitops: write_tree after revert failed: " + library_error_text(rc));
  git_tree* traw = nullptr;
  rc = git_tree_lookup(&traw, rp, &tree_id);
  if (rc != 0) return fail("gitops: find_tree after revert failed: " + library_error_text(rc));
  TreePtr tree(traw);
  auto sig = commit_signature(rp, identity);
  if (!sig) return std::unexpected(sig.error());
  CommitPtr head = head_commit(rp);
  if (!head) return fail("gitops: revert needs a HEAD commit");
  const git_commit* parents[1] = {head.get()};
  git_oid id;
  rc = git_commit_create(&id, rp, "HEAD", sig->get(), sig->get(), nullptr, message.c_str(), tree.get(), 1,
                         parents);
  if (rc != 0) return fail("gitops: revert commit failed: " + library_error_text(rc));
  (void)git_repository_state_cleanup(rp);
  return git_ok(oid_hex(&id) + "\n");
}

}  // namespace sivo::gitops
