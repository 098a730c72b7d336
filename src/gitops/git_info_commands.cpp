// init, config, rev-parse and branch --show-current in process.
#include <fmt/format.h>

#include "core/text.h"
#include "gitops/git_lib.h"

namespace sivo::gitops {
namespace {

std::vector<std::string> positionals(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (!a.starts_with('-')) out.push_back(a);
  return out;
}

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Letters, digits and "/_.-" only, and not all hexadecimal (which may be an object id).
bool is_plain_ref_name(const std::string& s) {
  bool all_hex = true;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '/' && c != '_' && c != '.' && c != '-') return false;
    all_hex = all_hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  return !s.empty() && !all_hex;
}

}  // namespace

GitResult do_init(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> other;
  for (const auto& a : args)
    if (a != "--bare" && a != "-q" && a != "--quiet") other.push_back(a);
  if (!other.empty()) return fail("gitops: `git init` flags not supported: " + quoted_list(other));
  ensure_libgit2();
  git_repository* raw = nullptr;
  const int rc = git_repository_init(&raw, repo.c_str(), has_arg(args, "--bare") ? 1 : 0);
  if (rc != 0) return fail("gitops: git init failed: " + library_error_text(rc));
  RepoPtr r(raw);
  return git_ok(fmt::format("Initialized empty Git repository in {}\n", git_repository_path(r.get())));
}

GitResult do_config(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  auto r = discover_repository(repo);
  if (!r) return std::unexpected(r.error());
  const auto pos = positionals(args);
  if (pos.empty() || pos.size() > 2)
    return fail("gitops: `git config` form not supported: " + quoted_list(args));
  // Writes are limited to the commit identity: any other key could make git run a program
  // (filters, diff drivers, hooks path, editors) or change where it reaches.
  if (pos.size() == 2 && pos[0] != "user.name" && pos[0] != "user.email")
    return fail(
        fmt::format("gitops: `git config {}` cannot be written; only user.name and user.email can", pos[0]));
  git_config* raw = nullptr;
  int rc = git_repository_config(&raw, r->get());
  if (rc != 0) return fail("gitops: cannot open config: " + library_error_text(rc));
  ConfigPtr cfg(raw);
  if (pos.size() == 1) {
    if (holds_nul(pos[0])) return git_failed("");
    GitBuf value;
    if (git_config_get_string_buf(&value.buf, cfg.get(), pos[0].c_str()) != 0) return git_failed("");
    const std::string v = value.text();
    if (!text::is_valid_utf8(v)) return git_failed("");
    return git_ok(v + "\n");
  }
  if (holds_nul(pos[1]))
    return fail(fmt::format("gitops: config set {} failed: the value holds a NUL character", pos[0]));
  rc = git_config_set_string(cfg.get(), pos[0].c_str(), pos[1].c_str());
  if (rc != 0) return fail(fmt::format("gitops: config set {} failed: {}", pos[0], library_error_text(rc)));
  return git_ok();
}

GitResult do_rev_parse(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  auto r = discover_repository(repo);
  if (!r) return std::unexpected(r.error());
  git_repository* rp = r->get();
  if (has_arg(args, "--show-toplevel")) {
    const auto wd = workdir_of(rp);
    if (!wd) return fail("gitops: bare repository has no working tree");
    return git_ok(*wd + "\n");
  }
  if (has_arg(args, "--git-dir")) return git_ok(std::string(git_repository_path(rp)) + "\n");
  if (has_arg(args, "--is-inside-work-tree"))
    return git_ok(git_repository_is_bare(rp) ? "false\n" : "true\n");
  if (has_arg(args, "--abbrev-ref")) {
    git_reference* head = nullptr;
    const int rc = git_repository_head(&head, rp);
    if (rc != 0) return fail("gitops: rev-parse --abbrev-ref failed: " + library_error_text(rc));
    RefPtr h(head);
    const char* shorthand = git_reference_shorthand(head);
    std::string name = git_repository_head_detached(rp) == 1 || !shorthand || !text::is_valid_utf8(shorthand)
                           ? std::string("HEAD")
                           : std::string(shorthand);
    return git_ok(name + "\n");
  }
  std::optional<std::string> rev;
  for (const auto& a : args)
    if (!a.starts_with('-')) rev = a;
  if (!rev) return fail("gitops: `git rev-parse` needs a revision or a supported flag");
  // A plain reference name (HEAD, a branch, a tag) resolves without reading any object, which is
  // what makes the common `rev-parse HEAD` cheap; everything else goes through the revision syntax.
  if (is_plain_ref_name(*rev)) {
    git_reference* ref = nullptr;
    if (git_reference_dwim(&ref, rp, rev->c_str()) == 0) {
      RefPtr named(ref);
      git_reference* resolved = nullptr;
      if (git_reference_resolve(&resolved, ref) == 0) {
        RefPtr direct(resolved);
        if (const git_oid* id = git_reference_target(resolved)) {
          char hex[GIT_OID_HEXSZ + 1] = {};
          git_oid_tostr(hex, sizeof hex, id);
          return git_ok(std::string(hex) + "\n");
        }
      }
    }
  }
  git_object* obj = nullptr;
  const int rc = git_revparse_single(&obj, rp, rev->c_str());
  if (rc != 0)
    return git_failed(
        fmt::format("fatal: ambiguous argument '{}': unknown revision ({})\n", *rev, library_error_text(rc)));
  ObjectPtr o(obj);
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, git_object_id(obj));
  return git_ok(std::string(hex) + "\n");
}

GitResult do_branch(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  auto r = discover_repository(repo);
  if (!r) return std::unexpected(r.error());
  if (!has_arg(args, "--show-current"))
    return fail("gitops: only `git branch --show-current` is implemented");
  // No commits yet (HEAD does not resolve) or a detached HEAD: no current branch, and no failure.
  git_reference* head = nullptr;
  if (git_repository_head(&head, r->get()) != 0) return git_ok();
  RefPtr h(head);
  if (git_repository_head_detached(r->get()) == 1) return git_ok();
  const char* shorthand = git_reference_shorthand(head);
  const std::string name = shorthand ? shorthand : "";
  return git_ok((text::is_valid_utf8(name) ? name : std::string()) + "\n");
}

}  // namespace sivo::gitops
