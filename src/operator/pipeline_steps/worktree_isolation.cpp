#include "operator/pipeline_steps/worktree_isolation.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "core/text.h"
#include "gitops/gitops.h"
#include "operator/text/request/phrases.h"
#include "operator/text/small_text.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_::pipeline_steps {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kAdvice =
    ". Choose a folder inside a git repository, or set SIVO_OPERATOR_WORKTREE_ISOLATION=prefer/off for "
    "non-repo scratch work.";

constexpr std::string_view kCodeExtensions[] = {
    ".rs",    ".py",     ".js",  ".jsx",  ".ts",   ".tsx", ".go",     ".java", ".c",
    ".cc",    ".cpp",    ".h",   ".hpp",  ".rb",   ".php", ".swift",  ".kt",   ".kts",
    ".scala", ".html",   ".htm", ".css",  ".scss", ".vue", ".svelte", ".sql",  ".sh",
    ".toml",  ".gradle", ".cs",  ".dart", ".lua",  ".ex",  ".exs"};

constexpr std::string_view kCodeWords[] = {
    "code",     "repo",     "repository", "codebase",   "implement",  "fix",  "bug", "refactor",
    "frontend", "backend",  "rust",       "javascript", "typescript", "html", "css", "api",
    "server",   "database", "compile",    "test",       "playwright", "build"};
constexpr std::string_view kAutonomyWords[] = {
    "unsupervised", "autonomous", "autonomously", "production", "reliable",   "reliability",
    "trust",        "harden",     "overnight",    "without me", "no babysit", "while i sleep"};
constexpr std::string_view kChangeWords[] = {"implement", "fix",    "change", "edit",  "update", "add",
                                             "remove",    "delete", "write",  "build", "make",   "create"};

bool ends_with_any(std::string_view lower, std::span<const std::string_view> suffixes) {
  return std::ranges::any_of(suffixes, [&](std::string_view s) { return lower.ends_with(s); });
}

// " a b c ": the text's ASCII letters and digits as words between single spaces, so that a whole
// word or phrase is found as " word ".
std::string word_line(std::string_view lower) {
  std::string out = " ";
  for (char c : lower) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (word)
      out.push_back(c);
    else if (out.back() != ' ')
      out.push_back(' ');
  }
  if (out.back() != ' ') out.push_back(' ');
  return out;
}

bool has_word(const std::string& line, std::span<const std::string_view> words) {
  return std::ranges::any_of(
      words, [&](std::string_view w) { return line.find(" " + std::string(w) + " ") != std::string::npos; });
}

fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// The path through its nearest existing ancestor, made canonical there.
fs::path canonical_via_existing_parent(const fs::path& path) {
  fs::path existing = path;
  fs::path rest;
  std::error_code ec;
  while (!existing.empty() && !fs::exists(existing, ec)) {
    rest = existing.filename() / rest;
    if (existing == existing.parent_path()) break;
    existing = existing.parent_path();
  }
  fs::path base = fs::canonical(existing, ec);
  if (ec) return path;
  return rest.empty() ? base : (base / rest).lexically_normal();
}

std::string first_alnum(std::string_view text, size_t n) {
  std::string out;
  for (char c : text) {
    if (out.size() >= n) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::string git_error_text(const gitops::GitResult& r) {
  if (!r) return r.error().message;
  return std::string(text::trim(r->stderr_text.empty() ? r->stdout_text : r->stderr_text));
}

void note(const EventSink& emit, std::string label) {
  if (emit) emit(json{{"type", "op_thinking"}, {"label", std::move(label)}});
}

// The author of the seed commit: a set-up step of the worktree, told apart from the run's own
// checkpoint commits.
constexpr std::string_view kSeedCommitterName = "sivo-operator";

// Untracked interface sources the worktree would not otherwise see, copied in and committed as the
// diff base, so later diffs show only the run's own changes. Gives the new base, or none.
std::optional<std::string> seed_untracked_sources(const fs::path& repo_root, const fs::path& worktree) {
  bool copied = false;
  for (const char* folder : {"server/ui", "app/src"}) {
    auto listing = gitops::run_git_command(
        repo_root, {"ls-files", "--others", "--exclude-standard", "-z", "--", folder});
    if (!listing || !listing->success) continue;
    std::string_view rest = listing->stdout_text;
    while (!rest.empty()) {
      const size_t end = rest.find('\0');
      const std::string name(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (name.empty()) continue;
      const fs::path from = repo_root / name;
      const fs::path to = worktree / name;
      std::error_code ec;
      const auto status = fs::symlink_status(from, ec);
      if (ec || !fs::is_regular_file(status) || fs::file_size(from, ec) > 2'000'000 || ec ||
          fs::exists(to, ec))
        continue;
      fs::create_directories(to.parent_path(), ec);
      if (ec) continue;
      if (fs::copy_file(from, to, ec) && !ec) copied = true;
    }
  }
  if (!copied) return std::nullopt;
  gitops::GitCallOptions who;
  who.identity = gitops::GitIdentity{std::string(kSeedCommitterName), std::string(kOperatorCommitterEmail)};
  auto added = gitops::run_git_command(worktree, {"add", "-A", "--", "server/ui", "app/src"});
  if (added && added->success) {
    auto committed = gitops::run_git_command(
        worktree,
        {"commit", "-q", "--no-verify", "-m", "operator: seed untracked UI source as diff baseline"}, who);
    if (committed && committed->success) {
      const std::string head = gitops::git_stdout_or_empty(worktree, {"rev-parse", "HEAD"});
      if (!head.empty()) return head;
    }
  }
  (void)gitops::run_git_command(worktree, {"clean", "-fdq", "--", "server/ui", "app/src"});
  return std::nullopt;
}

}  // namespace

fs::path operator_code_worktrees_dir(const fs::path& temp_root) { return temp_root / kWorktreesFolderName; }

const std::vector<std::string>& evidence_exclusions() {
  static const std::vector<std::string> list = {
      ":(exclude).sivo",           ":(exclude).sivo/**",           ":(exclude)**/.sivo",
      ":(exclude)**/.sivo/**",     ":(exclude)node_modules",       ":(exclude)node_modules/**",
      ":(exclude)**/node_modules", ":(exclude)**/node_modules/**", ":(exclude)__pycache__",
      ":(exclude)__pycache__/**",  ":(exclude)**/__pycache__",     ":(exclude)**/__pycache__/**"};
  return list;
}

IsolationMode isolation_mode(const Env& env) {
  const auto raw = env.get("SIVO_OPERATOR_WORKTREE_ISOLATION");
  if (!raw) return IsolationMode::strict;
  const std::string mode = text::ascii_lower(text::trim(*raw));
  if (mode == "off" || mode == "false" || mode == "0" || mode == "disabled") return IsolationMode::off;
  if (mode == "required") return IsolationMode::required;
  if (mode == "strict") return IsolationMode::strict;
  return IsolationMode::prefer;
}

Result<fs::path> resolve_git_root(const fs::path& folder) {
  auto r = gitops::run_git_command(folder, {"rev-parse", "--show-toplevel"});
  if (!r) return fail(r.error().message);
  if (!r->success) return fail(std::string(text::trim(r->stderr_text)));
  const std::string root(text::trim(r->stdout_text));
  if (root.empty()) return fail("git returned an empty root");
  std::error_code ec;
  fs::path canon = fs::canonical(root, ec);
  if (ec) return fail("cannot canonicalize git root: " + ec.message());
  return canon;
}

std::vector<std::string> path_mentions(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view word : blank_separated_words(text)) {
    while (!word.empty() && std::string_view("\"'`([{<").find(word.front()) != std::string_view::npos)
      word.remove_prefix(1);
    while (!word.empty() && std::string_view("\"'`)]}>.,;:!?").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    if (word.empty() || word.find("://") != std::string_view::npos) continue;
    const size_t dot = word.rfind('.');
    const size_t slash = word.rfind('/');
    bool extension = dot != std::string_view::npos && dot + 1 < word.size() && dot > 0 &&
                     (slash == std::string_view::npos || dot > slash + 1);
    if (extension) {
      for (char c : word.substr(dot + 1))
        extension = extension && std::isalnum(static_cast<unsigned char>(c));
    }
    if (extension || word.find('/') != std::string_view::npos) out.emplace_back(word);
  }
  return out;
}

bool task_wants_worktree(std::string_view task) {
  std::string lower = text::ascii_lower(task);
  bool code_path = false;
  for (const auto& mention : path_mentions(task)) {
    const std::string m = text::ascii_lower(mention);
    code_path = code_path || ends_with_any(m, kCodeExtensions);
    for (size_t at = lower.find(m); at != std::string::npos; at = lower.find(m, at + 1))
      lower.replace(at, m.size(), " ");
  }
  // An exact shell command decides first: with a code path it is code work, and with an output
  // format named it makes a file rather than changing code.
  if (extract_exact_shell_command(task)) {
    if (code_path) return true;
    if (!requested_output_extensions(task).empty()) return false;
  }
  const std::string line = word_line(lower);
  const bool code = code_path || has_word(line, kCodeWords);
  return code && (has_word(line, kAutonomyWords) || has_word(line, kChangeWords));
}

ActiveWorktrees& ActiveWorktrees::instance() {
  static ActiveWorktrees set;
  return set;
}
void ActiveWorktrees::add(const fs::path& path) {
  std::lock_guard lock(mutex_);
  paths_.insert(path.string());
  paths_.insert(canonical_or(path).string());
}
void ActiveWorktrees::remove(const fs::path& path) {
  std::lock_guard lock(mutex_);
  paths_.erase(canonical_or(path).string());
  paths_.erase(path.string());
}
bool ActiveWorktrees::contains(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(path.string()) || paths_.contains(canonical_or(path).string());
}

IsolationOutcome prepare_code_worktree_isolation(const IsolationInputs& in, const fs::path& temp_root,
                                                 const Env& env, const EventSink& emit) {
  const IsolationMode mode = isolation_mode(env);
  if (mode == IsolationMode::off) return IsolationSkipped{};
  if (in.makes_deliverable) {
    note(emit, "setting up a fresh folder for the app so it stays put and runs on its own");
    return IsolationSkipped{};
  }
  if (in.drives_computer || !task_wants_worktree(in.task)) return IsolationSkipped{};
  const bool required = mode == IsolationMode::required;

  std::error_code ec;
  const fs::path project = fs::canonical(in.project_dir, ec);
  if (ec) {
    if (required)
      return "cannot canonicalize project dir for worktree: " + ec.message() + std::string(kAdvice);
    note(emit, "Worktree isolation skipped: project folder is not available (" + ec.message() +
                   "). Checkpoint rollback remains active.");
    return IsolationSkipped{};
  }
  const fs::path base = operator_code_worktrees_dir(temp_root);
  if (is_within(project, canonical_or(base))) return IsolationSkipped{};

  Result<fs::path> root = resolve_git_root(project);
  if (!root) {
    if (required)
      return "cannot find git root for worktree isolation: " + root.error().message + std::string(kAdvice);
    note(emit, "Worktree isolation skipped: no git root found (" + root.error().message +
                   "). Checkpoint rollback remains active.");
    return IsolationSkipped{};
  }
  const fs::path repo_root = *root;

  // A code task that names files only outside its repository has no worktree to protect them: the
  // "required" mode refuses it, the others edit those files in place with a note.
  std::vector<fs::path> absolute;
  for (const auto& mention : path_mentions(in.task)) {
    std::string m = mention;
    if (m.starts_with("~/") && !in.home.empty()) m = (fs::path(in.home) / m.substr(2)).string();
    if (fs::path(m).is_absolute()) absolute.emplace_back(m);
  }
  if (!absolute.empty() && std::ranges::none_of(absolute, [&](const fs::path& p) {
        return is_within(canonical_via_existing_parent(p), repo_root);
      })) {
    if (required)
      return "worktree isolation is required but this task targets paths outside " + repo_root.string() +
             ". Set SIVO_OPERATOR_WORKTREE_ISOLATION=prefer/off to edit external files.";
    note(emit, "Worktree isolation skipped: task targets files outside this repo; editing them directly.");
    return IsolationSkipped{};
  }

  // A repository without a commit has no HEAD to make a worktree of.
  const std::string head = gitops::git_stdout_or_empty(repo_root, {"rev-parse", "HEAD"});
  if (head.empty() || head == "HEAD") {
    if (required)
      return "git worktree isolation failed: the repository " + repo_root.string() +
             " has no commits yet, so there is no HEAD to make a worktree from.";
    note(emit,
         "Worktree isolation skipped: the repository has no commits yet, so there is no HEAD to make a "
         "worktree from. Checkpoint rollback remains active.");
    return IsolationSkipped{};
  }
  std::string base_head = head;

  fs::path position;
  if (is_within(project, repo_root) && project != repo_root) position = project.lexically_relative(repo_root);

  std::string name = first_alnum(in.run_id, 12);
  if (name.empty()) name = first_alnum(server::auth::uuid_v4(), 12);
  fs::path chosen;
  for (int i = 0; i < 100 && chosen.empty(); ++i) {
    const fs::path candidate = base / (i == 0 ? name : fmt::format("{}-{}", name, i));
    if (!fs::exists(candidate, ec)) chosen = candidate;
  }
  if (chosen.empty()) chosen = base / (name + "-" + server::auth::uuid_v4());
  fs::create_directories(chosen.parent_path(), ec);
  if (ec) return "cannot create worktree parent: " + ec.message();
  ::chmod(base.c_str(), 0700);

  std::string leaf = chosen.filename().string();
  for (char& c : leaf)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '-';
  if (leaf.empty()) leaf = "session";
  const std::string branch = std::string(kOperatorBranchPrefix) + leaf;
  const std::string reason = "SIVO operator session " + in.run_id;

  auto added = gitops::run_git_command(
      repo_root, {"worktree", "add", "--lock", "--reason", reason, "-b", branch, chosen.string(), "HEAD"});
  if (!added) return added.error().message;
  if (!added->success) {
    auto detached = gitops::run_git_command(
        repo_root, {"worktree", "add", "--lock", "--reason", reason, "--detach", chosen.string(), "HEAD"});
    if (!detached) return detached.error().message;
    if (!detached->success) {
      const std::string why = git_error_text(detached);
      if (mode != IsolationMode::prefer)
        return "git worktree isolation failed: " + why +
               ". Commit/stash conflicting worktree state or set SIVO_OPERATOR_WORKTREE_ISOLATION=prefer/off "
               "for "
               "this run.";
      note(emit, "Worktree isolation unavailable: " + why + ". Checkpoint rollback remains active.");
      return IsolationSkipped{};
    }
  }
  const fs::path worktree_root = canonical_or(chosen);
  ActiveWorktrees::instance().add(worktree_root);
  if (auto seeded = seed_untracked_sources(repo_root, worktree_root)) base_head = *seeded;

  CodeWorktreeIsolation record{.original_project_dir = project,
                               .repo_root = repo_root,
                               .worktree_root = worktree_root,
                               .project_dir = position.empty() ? worktree_root : worktree_root / position,
                               .branch = branch,
                               .base_head = base_head};
  if (emit) {
    emit(json{{"type", "op_workspace_isolation"},
              {"mode", "git_worktree"},
              {"original_project_dir", record.original_project_dir.string()},
              {"worktree_root", record.worktree_root.string()},
              {"project_dir", record.project_dir.string()},
              {"branch", record.branch},
              {"base_head", record.base_head}});
  }
  note(emit, "Using isolated code worktree: " + record.project_dir.string());
  return record;
}

}  // namespace sivo::operator_::pipeline_steps
