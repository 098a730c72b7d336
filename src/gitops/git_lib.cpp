#include "gitops/git_lib.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <system_error>

#include "core/text.h"

namespace sivo::gitops {
namespace {

const char* error_class_name(int klass) {
  static constexpr const char* kNames[] = {
      "None",     "NoMemory",  "OS",       "Invalid",    "Reference", "Zlib",      "Repository", "Config",
      "Regex",    "Odb",       "Index",    "Object",     "Net",       "Tag",       "Tree",       "Indexer",
      "Ssl",      "Submodule", "Thread",   "Stash",      "Checkout",  "FetchHead", "Merge",      "Ssh",
      "Filter",   "Revert",    "Callback", "CherryPick", "Describe",  "Rebase",    "Filesystem", "Patch",
      "Worktree", "Sha1",      "Http",     "Internal"};
  if (klass >= 0 && klass < static_cast<int>(std::size(kNames))) return kNames[klass];
  return "Unknown";
}

const char* error_code_name(int code) {
  switch (code) {
    case GIT_ENOTFOUND:
      return "NotFound";
    case GIT_EEXISTS:
      return "Exists";
    case GIT_EAMBIGUOUS:
      return "Ambiguous";
    case GIT_EBUFS:
      return "BufSize";
    case GIT_EUSER:
      return "User";
    case GIT_EBAREREPO:
      return "BareRepo";
    case GIT_EUNBORNBRANCH:
      return "UnbornBranch";
    case GIT_EUNMERGED:
      return "Unmerged";
    case GIT_ENONFASTFORWARD:
      return "NotFastForward";
    case GIT_EINVALIDSPEC:
      return "InvalidSpec";
    case GIT_ECONFLICT:
      return "Conflict";
    case GIT_ELOCKED:
      return "Locked";
    case GIT_EMODIFIED:
      return "Modified";
    case GIT_EAUTH:
      return "Auth";
    case GIT_ECERTIFICATE:
      return "Certificate";
    case GIT_EAPPLIED:
      return "Applied";
    case GIT_EPEEL:
      return "Peel";
    case GIT_EEOF:
      return "Eof";
    case GIT_EINVALID:
      return "Invalid";
    case GIT_EUNCOMMITTED:
      return "Uncommitted";
    case GIT_EDIRECTORY:
      return "Directory";
    case GIT_EMERGECONFLICT:
      return "MergeConflict";
    case GIT_EOWNER:
      return "Owner";
    default:
      return "Unknown";
  }
}

}  // namespace

void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

PathspecArray::PathspecArray(std::vector<std::string> t) : texts(std::move(t)) {
  for (auto& s : texts) ptrs.push_back(s.data());
  array.strings = ptrs.empty() ? nullptr : ptrs.data();
  array.count = ptrs.size();
}

std::string library_error_text(int code) {
  const git_error* e = git_error_last();
  std::string out = e && e->message ? e->message : "unknown error";
  if (e && e->klass != GIT_ERROR_NONE)
    out += fmt::format("; class={} ({})", error_class_name(e->klass), e->klass);
  if (code != GIT_ERROR) out += fmt::format("; code={} ({})", error_code_name(code), code);
  return out;
}

std::string owner_refusal_text(const std::filesystem::path& repo) {
  return fmt::format("gitops: {} is owned by another user; add it to safe.directory to trust it",
                     repo.string());
}

Result<RepoPtr> discover_repository(const std::filesystem::path& repo) {
  ensure_libgit2();
  git_repository* raw = nullptr;
  // Opening with search walks up from the folder like discovery does, across file systems.
  const int rc = git_repository_open_ext(&raw, repo.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS, nullptr);
  if (rc == GIT_EOWNER) return fail(owner_refusal_text(repo));
  // libgit2 1.5 reports a foreign owner with no safe.directory entry as that entry being missing.
  if (rc != 0) {
    const git_error* e = git_error_last();
    if (e && e->message && std::string_view(e->message).find("'safe.directory'") != std::string_view::npos)
      return fail(owner_refusal_text(repo));
  }
  if (rc != 0)
    return fail(fmt::format("gitops: not a git repository at {}: {}", repo.string(), library_error_text(rc)));
  return RepoPtr(raw);
}

SplitArgs split_at_double_dash(const std::vector<std::string>& args) {
  SplitArgs out;
  bool after = false;
  for (const auto& a : args) {
    if (!after && a == "--") {
      after = true;
      continue;
    }
    (after ? out.pathspecs : out.flags).push_back(a);
  }
  return out;
}

std::optional<std::string> workdir_of(git_repository* repo) {
  const char* wd = git_repository_workdir(repo);
  if (!wd) return std::nullopt;
  std::string s = wd;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string normalize_pathspec(git_repository* repo, const std::string& spec) {
  const std::filesystem::path p(spec);
  if (!p.is_absolute()) return spec;
  const auto wd = workdir_of(repo);
  if (!wd) return spec;
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(*wd, ec);
  if (ec) root = *wd;
  std::filesystem::path given = std::filesystem::weakly_canonical(p, ec);
  if (ec) given = p;
  const auto rel = given.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return spec;
  if (rel == ".") return ".";
  return text::lossy_utf8(rel.generic_string());
}

std::vector<std::string> normalize_pathspecs(git_repository* repo, const std::vector<std::string>& specs) {
  std::vector<std::string> out;
  out.reserve(specs.size());
  for (const auto& s : specs) out.push_back(normalize_pathspec(repo, s));
  return out;
}

uint32_t unified_context_lines(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    std::string_view rest;
    if (a.starts_with("--unified="))
      rest = std::string_view(a).substr(10);
    else if (a.starts_with("-U"))
      rest = std::string_view(a).substr(2);
    else
      continue;
    if (rest.starts_with('+')) rest.remove_prefix(1);
    uint32_t n = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec == std::errc() && ptr == rest.data() + rest.size() && !rest.empty()) return n;
  }
  return 3;
}

std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + text::quoted_escaped(args[i]);
  return out + "]";
}

bool has_arg(const std::vector<std::string>& args, std::string_view arg) {
  for (const auto& a : args)
    if (a == arg) return true;
  return false;
}

std::optional<std::string> first_positional(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (!a.starts_with('-')) return a;
  return std::nullopt;
}

GitIdentity fixed_commit_identity() { return {"Sivo", "sivo@localhost"}; }

Result<SignaturePtr> commit_signature(git_repository* repo, const std::optional<GitIdentity>& forced) {
  git_signature* sig = nullptr;
  if (forced) {
    const int rc = git_signature_now(&sig, forced->name.c_str(), forced->email.c_str());
    if (rc != 0) return fail("gitops: cannot build forced signature: " + library_error_text(rc));
    return SignaturePtr(sig);
  }
  if (git_signature_default(&sig, repo) == 0) return SignaturePtr(sig);
  const GitIdentity fixed = fixed_commit_identity();
  const int rc = git_signature_now(&sig, fixed.name.c_str(), fixed.email.c_str());
  if (rc != 0) return fail("gitops: cannot build a commit signature: " + library_error_text(rc));
  return SignaturePtr(sig);
}

GitOutput git_ok(std::string out) { return GitOutput{std::move(out), {}, true}; }
GitOutput git_failed(std::string err, std::string out) {
  return GitOutput{std::move(out), std::move(err), false};
}

}  // namespace sivo::gitops
