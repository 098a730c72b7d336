// The shared kit of the in-process git commands: owning handles for libgit2 objects, the library
// error text, repository discovery with the owner check, and the argument and pathspec routines
// every command reads its arguments with.
#pragma once

#include <git2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gitops/gitops.h"

namespace sivo::gitops {

// libgit2 is set up once per process (it is process-wide by its own design) and left set up.
void ensure_libgit2();

template <class T, void (*Free)(T*)>
struct GitFree {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
template <class T, void (*Free)(T*)>
using GitPtr = std::unique_ptr<T, GitFree<T, Free>>;

using RepoPtr = GitPtr<git_repository, git_repository_free>;
using IndexPtr = GitPtr<git_index, git_index_free>;
using ObjectPtr = GitPtr<git_object, git_object_free>;
using CommitPtr = GitPtr<git_commit, git_commit_free>;
using TreePtr = GitPtr<git_tree, git_tree_free>;
using DiffPtr = GitPtr<git_diff, git_diff_free>;
using RefPtr = GitPtr<git_reference, git_reference_free>;
using ConfigPtr = GitPtr<git_config, git_config_free>;
using StatusListPtr = GitPtr<git_status_list, git_status_list_free>;
using SignaturePtr = GitPtr<git_signature, git_signature_free>;
using RevwalkPtr = GitPtr<git_revwalk, git_revwalk_free>;

// Frees the buffer's text when it goes.
struct GitBuf {
  git_buf buf = GIT_BUF_INIT;
  ~GitBuf() { git_buf_dispose(&buf); }
  std::string text() const { return buf.ptr ? std::string(buf.ptr, buf.size) : std::string(); }
};

// A C array of pathspec texts for libgit2, pointing into `texts`.
struct PathspecArray {
  std::vector<std::string> texts;
  std::vector<char*> ptrs;
  git_strarray array{nullptr, 0};
  explicit PathspecArray(std::vector<std::string> t);
  PathspecArray(const PathspecArray&) = delete;
  PathspecArray& operator=(const PathspecArray&) = delete;
};

// The last library error: its message, "; class=" with the class name and number, "; code=" with
// the code name and number when the code is not the generic one.
std::string library_error_text(int code);

// The text of an error that names a repository owned by another user.
std::string owner_refusal_text(const std::filesystem::path& repo);

// Opens the repository that holds `repo` (the folder or one of its parents). Errors: the owner
// text for another user's repository, else "gitops: not a git repository at {}: {}".
Result<RepoPtr> discover_repository(const std::filesystem::path& repo);

// The arguments before the first "--" and after it.
struct SplitArgs {
  std::vector<std::string> flags;
  std::vector<std::string> pathspecs;
};
SplitArgs split_at_double_dash(const std::vector<std::string>& args);

// An absolute path inside the working tree becomes its path relative to the working-tree root;
// anything else is returned unchanged.
std::string normalize_pathspec(git_repository* repo, const std::string& spec);
std::vector<std::string> normalize_pathspecs(git_repository* repo, const std::vector<std::string>& specs);

// The context-line count of "-U<n>" or "--unified=<n>" (the first that reads), else 3.
uint32_t unified_context_lines(const std::vector<std::string>& args);

// ["a", "b"]: each argument double-quoted with escapes, separated by ", ".
std::string quoted_list(const std::vector<std::string>& args);

bool has_arg(const std::vector<std::string>& args, std::string_view arg);
// The first argument not beginning with '-' ("--" counts as beginning with '-').
std::optional<std::string> first_positional(const std::vector<std::string>& args);
// The working-tree path without its trailing '/'; nothing for a bare repository.
std::optional<std::string> workdir_of(git_repository* repo);

// The signature of a commit: the forced identity, else the configured one, else the fixed one.
Result<SignaturePtr> commit_signature(git_repository* repo, const std::optional<GitIdentity>& forced);

GitOutput git_ok(std::string out = {});
GitOutput git_failed(std::string err, std::string out = {});

// The in-process commands; each opens its own repository handle.
GitResult do_init(const std::filesystem::path& repo, const std::vector<std::string>& args);
GitResult do_config(const std::filesystem::path& repo, const std::vector<std::string>& args);
GitResult do_rev_parse(const std::filesystem::path& repo, const std::vector<std::string>& args);
GitResult do_branch(const std::filesystem::path& repo, const std::vector<std::string>& args);
GitResult do_status(const std::filesystem::path& repo, const std::vector<std::string>& args);
GitResult do_ls_files(const std::filesystem::path& repo, const std::vector<std::string>& args);
GitResult do_diff(const std::filesystem::path& repo, const std::vector<std::string>& args);
GitResult do_show(const std::filesystem::path& repo, const std::vector<std::string>& args);
GitResult do_log(const std::filesystem::path& repo, const std::vector<std::string>& args);
GitResult do_add(const std::filesystem::path& repo, const std::vector<std::string>& args);
GitResult do_commit(const std::filesystem::path& repo, const std::vector<std::string>& args,
                    const std::optional<GitIdentity>& identity);
GitResult do_restore(const std::filesystem::path& repo, const std::vector<std::string>& args);
GitResult do_reset(const std::filesystem::path& repo, const std::vector<std::string>& args);
GitResult do_revert(const std::filesystem::path& repo, const std::vector<std::string>& args,
                    const std::optional<GitIdentity>& identity);

}  // namespace sivo::gitops
