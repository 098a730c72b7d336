// status, ls-files, diff, show and log in process: the texts git prints for these forms.
#include <fmt/format.h>

#include <charconv>

#include "core/text.h"
#include "gitops/git_lib.h"
#include "gitops/status_scan.h"

namespace sivo::gitops {
namespace {

std::string path_text(const char* p) { return p && text::is_valid_utf8(p) ? std::string(p) : std::string(); }

// git's two-letter code of a conflicted entry, from which sides the index holds.
std::string conflict_code(git_index* index, const char* path) {
  const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
  if (!index || git_index_conflict_get(&ancestor, &ours, &theirs, index, path) != 0) return "UU";
  if (ancestor && ours && theirs) return "UU";
  if (ours && theirs) return "AA";
  if (ancestor && ours) return "UD";
  if (ancestor && theirs) return "DU";
  if (ours) return "AU";
  if (theirs) return "UA";
  return "DD";
}

char index_letter(unsigned f) {
  if (f & GIT_STATUS_INDEX_NEW) return 'A';
  if (f & GIT_STATUS_INDEX_MODIFIED) return 'M';
  if (f & GIT_STATUS_INDEX_DELETED) return 'D';
  if (f & GIT_STATUS_INDEX_RENAMED) return 'R';
  if (f & GIT_STATUS_INDEX_TYPECHANGE) return 'T';
  return ' ';
}

char worktree_letter(unsigned f) {
  if (f & GIT_STATUS_WT_NEW) return '?';
  if (f & GIT_STATUS_WT_MODIFIED) return 'M';
  if (f & GIT_STATUS_WT_DELETED) return 'D';
  if (f & GIT_STATUS_WT_RENAMED) return 'R';
  if (f & GIT_STATUS_WT_TYPECHANGE) return 'T';
  return ' ';
}

const char* entry_path(const git_status_entry* e) {
  if (e->head_to_index && e->head_to_index->old_file.path) return e->head_to_index->old_file.path;
  if (e->index_to_workdir && e->index_to_workdir->old_file.path) return e->index_to_workdir->old_file.path;
  return nullptr;
}

Result<StatusListPtr> status_list(git_repository* repo, unsigned flags, const std::vector<std::string>& specs,
                                  std::string_view failure_prefix,
                                  git_status_show_t show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR) {
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = show;
  opts.flags = flags;
  // Exact paths (the scan's candidates) are repository-relative already.
  PathspecArray ps((flags & GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH) ? specs : normalize_pathspecs(repo, specs));
  opts.pathspec = ps.array;
  git_status_list* raw = nullptr;
  const int rc = git_status_list_new(&raw, repo, &opts);
  if (rc != 0) return fail(std::string(failure_prefix) + library_error_text(rc));
  return StatusListPtr(raw);
}

// The patch text of a diff, line by line as git prints it.
Result<std::string> render_patch_text(git_diff* diff) {
  std::string out;
  auto cb = [](const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) -> int {
    auto* s = static_cast<std::string*>(payload);
    switch (line->origin) {
      case GIT_DIFF_LINE_ADDITION:
        *s += '+';
        break;
      case GIT_DIFF_LINE_DELETION:
        *s += '-';
        break;
      case GIT_DIFF_LINE_CONTEXT:
        *s += ' ';
        break;
      default:
        break;
    }
    *s += text::lossy_utf8(std::string_view(line->content, line->content_len));
    return 0;
  };
  const int rc = git_diff_print(diff, GIT_DIFF_FORMAT_PATCH, cb, &out);
  if (rc != 0) return fail("gitops: rendering diff failed: " + library_error_text(rc));
  return out;
}

GitResult patch_or_error(git_diff* diff) {
  auto patch = render_patch_text(diff);
  if (!patch) return std::unexpected(patch.error());
  return git_ok(std::move(*patch));
}

}  // namespace

GitResult do_status(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  bool accepted = false;
  for (const auto& a : args)
    if (a.starts_with("--porcelain") || a == "--short" || a == "-s") accepted = true;
  if (!accepted)
    return fail(
        "gitops: only `git status --porcelain` is implemented; the human-readable format is deliberately "
        "unsupported "
        "because nothing should be parsing it");
  auto r = discover_repository(repo);
  if (!r) return std::unexpected(r.error());
  git_repository* rp = r->get();
  const SplitArgs split = split_at_double_dash(args);
  const char term = has_arg(split.flags, "-z") ? '\0' : '\n';
  // git pairs a staged deletion with a staged addition of like content as one rename.
  unsigned flags = GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX;
  const bool with_untracked = !has_arg(split.flags, "-uno") && !has_arg(split.flags, "--untracked-files=no");
  if (with_untracked) flags |= GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  // Without pathspecs a quick scan names the paths that can be anything but clean, and libgit2
  // compares only those (and only the working tree when nothing is staged); no candidate at all
  // means a clean tree.
  std::optional<StatusCandidates> candidates;
  if (split.pathspecs.empty()) candidates = status_candidate_paths(rp, with_untracked);
  Result<StatusListPtr> list = StatusListPtr();
  if (!candidates)
    list = status_list(rp, flags, split.pathspecs, "gitops: git status failed: ");
  else if (!candidates->paths.empty())
    list = status_list(rp, flags | GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH, candidates->paths,
                       "gitops: git status failed: ",
                       candidates->index_is_head ? GIT_STATUS_SHOW_WORKDIR_ONLY : GIT_STATUS_SHOW_INDEX_AND_WORKDIR);
  if (!list) return std::unexpected(list.error());

  std::string out;
  if (has_arg(split.flags, "-b") || has_arg(split.flags, "--branch")) {
    std::string branch = "HEAD (no branch)";
    std::string header;
    git_reference* sym = nullptr;
    // On an unborn branch git names the branch it will create ("No commits yet on main").
    if (git_reference_lookup(&sym, rp, "HEAD") == 0) {
      RefPtr s(sym);
      if (git_reference_type(sym) == GIT_REFERENCE_SYMBOLIC) {
        const std::string target = git_reference_symbolic_target(sym);
        if (target.starts_with("refs/heads/") && text::is_valid_utf8(target)) branch = target.substr(11);
      }
    }
    if (git_repository_head_unborn(rp) == 1 && branch != "HEAD (no branch)") {
      header = "## No commits yet on " + branch;
    } else {
      header = "## " + branch;
      git_reference* local = nullptr;
      if (branch != "HEAD (no branch)" &&
          git_branch_lookup(&local, rp, branch.c_str(), GIT_BRANCH_LOCAL) == 0) {
        RefPtr l(local);
        git_reference* upstream = nullptr;
        if (git_branch_upstream(&upstream, local) == 0) {
          RefPtr u(upstream);
          const char* un = git_reference_shorthand(upstream);
          if (un && text::is_valid_utf8(un)) header += std::string("...") + un;
        }
      }
    }
    out += header;
    out += term;
  }

  IndexPtr index;
  std::string tracked, untracked;
  const size_t n = *list ? git_status_list_entrycount(list->get()) : 0;
  for (size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list->get(), i);
    const unsigned f = e->status;
    std::string line;
    const std::string path = path_text(entry_path(e));
    if (f & GIT_STATUS_CONFLICTED) {
      if (!index) {
        git_index* raw = nullptr;
        if (git_repository_index(&raw, rp) == 0) index.reset(raw);
      }
      line = conflict_code(index.get(), entry_path(e)) + " " + path;
      tracked += line + term;
      continue;
    }
    const char x = index_letter(f), y = worktree_letter(f);
    if ((f & GIT_STATUS_INDEX_RENAMED) && e->head_to_index) {
      // git's rename line: "R  old -> new", or with -z the new path, then the old one.
      const std::string from = path_text(e->head_to_index->old_file.path);
      const std::string to = path_text(e->head_to_index->new_file.path);
      const std::string code{'R', y == '?' ? ' ' : y};
      tracked += term == '\0' ? code + " " + to + term + from + term : code + " " + from + " -> " + to + term;
      continue;
    }
    if (x == ' ' && y == '?') {
      untracked += "?? " + path + term;
      continue;
    }
    line = std::string{x, y == '?' ? ' ' : y} + " " + path;
    tracked += line + term;
  }
  // git lists changes of tracked paths first, then the untracked ones, each in path order.
  return git_ok(out + tracked + untracked);
}

GitResult do_ls_files(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  const SplitArgs split = split_at_double_dash(args);
  if (!has_arg(split.flags, "--others"))
    return fail("gitops: only `git ls-files --others --exclude-standard` is implemented");
  auto r = discover_repository(repo);
  if (!r) return std::unexpected(r.error());
  const char term = has_arg(split.flags, "-z") ? '\0' : '\n';
  auto list = status_list(r->get(), GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS,
                          split.pathspecs, "gitops: ls-files failed: ");
  if (!list) return std::unexpected(list.error());
  std::string out;
  const size_t n = git_status_list_entrycount(list->get());
  for (size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list->get(), i);
    if (e->status & GIT_STATUS_WT_NEW) out += path_text(entry_path(e)) + term;
  }
  return git_ok(std::move(out));
}

GitResult do_diff(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  auto r = discover_repository(repo);
  if (!r) return std::unexpected(r.error());
  git_repository* rp = r->get();
  const SplitArgs split = split_at_double_dash(args);
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.context_lines = unified_context_lines(split.flags);
  PathspecArray ps(normalize_pathspecs(rp, split.pathspecs));
  opts.pathspec = ps.array;
  git_diff* raw = nullptr;
  int rc = 0;
  const auto rev = first_positional(split.flags);
  if (!rev) {
    rc = git_diff_index_to_workdir(&raw, rp, nullptr, &opts);
  } else {
    git_object* obj = nullptr;
    rc = git_revparse_single(&obj, rp, rev->c_str());
    if (rc != 0)
      return fail(fmt::format("gitops: diff: unknown revision {}: {}", *rev, library_error_text(rc)));
    ObjectPtr o(obj);
    git_object* tree_obj = nullptr;
    rc = git_object_peel(&tree_obj, obj, GIT_OBJECT_TREE);
    if (rc != 0)
      return fail(fmt::format("gitops: diff: {} is not a tree-ish: {}", *rev, library_error_text(rc)));
    ObjectPtr t(tree_obj);
    auto* tree = reinterpret_cast<git_tree*>(tree_obj);
    if (has_arg(split.flags, "--cached") || has_arg(split.flags, "--staged"))
      rc = git_diff_tree_to_index(&raw, rp, tree, nullptr, &opts);
    else
      rc = git_diff_tree_to_workdir_with_index(&raw, rp, tree, &opts);
  }
  if (rc != 0) return fail("gitops: diff failed: " + library_error_text(rc));
  DiffPtr diff(raw);
  if (has_arg(split.flags, "--name-only")) {
    const char term = has_arg(split.flags, "-z") ? '\0' : '\n';
    std::string out;
    const size_t n = git_diff_num_deltas(raw);
    for (size_t i = 0; i < n; ++i) {
      const git_diff_delta* d = git_diff_get_delta(raw, i);
      const char* p = d->new_file.path ? d->new_file.path : d->old_file.path;
      out += (p ? text::lossy_utf8(p) : std::string()) + term;
    }
    return git_ok(std::move(out));
  }
  return patch_or_error(raw);
}

GitResult do_show(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  auto r = discover_repository(repo);
  if (!r) return std::unexpected(r.error());
  git_repository* rp = r->get();
  const SplitArgs split = split_at_double_dash(args);
  const std::string rev = first_positional(split.flags).value_or("HEAD");
  git_object* obj = nullptr;
  int rc = git_revparse_single(&obj, rp, rev.c_str());
  if (rc != 0) return fail(fmt::format("gitops: show: unknown revision {}: {}", rev, library_error_text(rc)));
  ObjectPtr o(obj);
  if (git_object_type(obj) == GIT_OBJECT_BLOB) {
    auto* blob = reinterpret_cast<git_blob*>(obj);
    const auto* data = static_cast<const char*>(git_blob_rawcontent(blob));
    return git_ok(text::lossy_utf8(std::string_view(data, static_cast<size_t>(git_blob_rawsize(blob)))));
  }
  git_object* commit_obj = nullptr;
  rc = git_object_peel(&commit_obj, obj, GIT_OBJECT_COMMIT);
  if (rc != 0) return fail(fmt::format("gitops: show: {} is not a commit: {}", rev, library_error_text(rc)));
  CommitPtr commit(reinterpret_cast<git_commit*>(commit_obj));
  git_tree* tree_raw = nullptr;
  rc = git_commit_tree(&tree_raw, commit.get());
  if (rc != 0) return fail("gitops: show: cannot read tree: " + library_error_text(rc));
  TreePtr tree(tree_raw);
  TreePtr parent_tree;
  git_commit* parent = nullptr;
  if (git_commit_parent(&parent, commit.get(), 0) == 0) {
    CommitPtr p(parent);
    git_tree* pt = nullptr;
    if (git_commit_tree(&pt, parent) == 0) parent_tree.reset(pt);
  }
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.context_lines = unified_context_lines(split.flags);
  PathspecArray ps(normalize_pathspecs(rp, split.pathspecs));
  opts.pathspec = ps.array;
  git_diff* raw = nullptr;
  rc = git_diff_tree_to_tree(&raw, rp, parent_tree.get(), tree.get(), &opts);
  if (rc != 0) return fail("gitops: show: diff failed: " + library_error_text(rc));
  DiffPtr diff(raw);
  return patch_or_error(raw);
}

GitResult do_log(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  auto r = discover_repository(repo);
  if (!r) return std::unexpected(r.error());
  if (!has_arg(args, "--oneline"))
    return fail(
        "gitops: only `git log --oneline [-N]` is implemented; add other formats to gitops rather than "
        "reintroducing "
        "a git subprocess");
  std::optional<uint64_t> limit;
  for (const auto& a : args) {
    if (!a.starts_with('-')) continue;
    std::string_view rest = std::string_view(a).substr(1);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (!rest.empty() && ec == std::errc() && ptr == rest.data() + rest.size()) {
      limit = n;
      break;
    }
  }
  git_revwalk* walk_raw = nullptr;
  int rc = git_revwalk_new(&walk_raw, r->get());
  if (rc != 0) return fail("gitops: revwalk failed: " + library_error_text(rc));
  RevwalkPtr walk(walk_raw);
  if (git_revwalk_push_head(walk_raw) != 0) {
    std::string branch = "HEAD";
    git_reference* sym = nullptr;
    if (git_reference_lookup(&sym, r->get(), "HEAD") == 0) {
      RefPtr s(sym);
      if (git_reference_type(sym) == GIT_REFERENCE_SYMBOLIC) {
        const std::string t = git_reference_symbolic_target(sym);
        if (t.starts_with("refs/heads/")) branch = t.substr(11);
      }
    }
    return git_failed(fmt::format("fatal: your current branch '{}' does not have any commits yet\n", branch));
  }
  std::string out;
  uint64_t used = 0;
  git_oid oid;
  while (!limit || used < *limit) {
    rc = git_revwalk_next(&oid, walk_raw);
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) continue;
    ++used;
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, r->get(), &oid) != 0) continue;
    CommitPtr commit(c);
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &oid);
    const char* summary = git_commit_summary(c);
    out += fmt::format("{} {}\n", std::string_view(hex, 7),
                       summary && text::is_valid_utf8(summary) ? summary : "");
  }
  return git_ok(std::move(out));
}

}  // namespace sivo::gitops
