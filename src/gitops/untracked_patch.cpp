#include "gitops/untracked_patch.h"

#include <git2/sys/repository.h>

#include "gitops/git_lib.h"

namespace sivo::gitops {

namespace {

Error library_failure(std::string_view step, int code) {
  return Error{"gitops: " + std::string(step) + ": " + library_error_text(code)};
}

}  // namespace

Result<std::string> untracked_files_patch(const std::filesystem::path& repo_path,
                                          const std::vector<std::string>& left_out) {
  auto repo = discover_repository(repo_path);
  if (!repo) return std::unexpected(repo.error());
  git_repository* r = repo->get();

  git_status_options status_opts = GIT_STATUS_OPTIONS_INIT;
  status_opts.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
  status_opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* raw_list = nullptr;
  if (int code = git_status_list_new(&raw_list, r, &status_opts); code != 0)
    return std::unexpected(library_failure("status", code));
  StatusListPtr list(raw_list);
  std::vector<std::string> paths;
  for (size_t i = 0, n = git_status_list_entrycount(list.get()); i < n; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (!entry || !(entry->status & GIT_STATUS_WT_NEW) || !entry->index_to_workdir ||
        !entry->index_to_workdir->new_file.path)
      continue;
    const std::string path = entry->index_to_workdir->new_file.path;
    bool kept_out = false;
    for (const auto& folder : left_out) kept_out = kept_out || path.starts_with(folder);
    if (!kept_out) paths.push_back(path);
  }
  if (paths.empty()) return std::string();

  // HEAD's tree (none in a repository without commits: the files are diffed against nothing).
  TreePtr tree;
  {
    git_object* head = nullptr;
    if (git_revparse_single(&head, r, "HEAD^{tree}") == 0) tree.reset(reinterpret_cast<git_tree*>(head));
  }
  git_index* raw_index = nullptr;
  if (int code = git_index_new(&raw_index); code != 0)
    return std::unexpected(library_failure("temporary index", code));
  IndexPtr temporary(raw_index);
  // The repository handle is ours alone: giving it the temporary index changes nothing on disk.
  git_repository_set_index(r, temporary.get());
  if (tree) {
    if (int code = git_index_read_tree(temporary.get(), tree.get()); code != 0)
      return std::unexpected(library_failure("read tree", code));
  }
  for (const auto& path : paths)
    if (int code = git_index_add_bypath(temporary.get(), path.c_str()); code != 0)
      return std::unexpected(library_failure("add " + path, code));

  git_diff_options diff_opts = GIT_DIFF_OPTIONS_INIT;
  diff_opts.flags = GIT_DIFF_SHOW_BINARY;
  git_diff* raw_diff = nullptr;
  if (int code = git_diff_tree_to_index(&raw_diff, r, tree.get(), temporary.get(), &diff_opts); code != 0)
    return std::unexpected(library_failure("diff", code));
  DiffPtr diff(raw_diff);
  GitBuf patch;
  if (int code = git_diff_to_buf(&patch.buf, diff.get(), GIT_DIFF_FORMAT_PATCH); code != 0)
    return std::unexpected(library_failure("patch", code));
  return patch.text();
}

}  // namespace sivo::gitops
