#include "operator/selffix/proof.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/text.h"

namespace sivo::operator_::selffix {

namespace fs = std::filesystem;

namespace {

int64_t to_ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : s) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\r') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::string_view strip_equals(std::string_view line) {
  while (!line.empty() && line.front() == '=') line.remove_prefix(1);
  while (!line.empty() && line.back() == '=') line.remove_suffix(1);
  return text::trim(line);
}

}  // namespace

bool is_pytest_command(const std::vector<std::string>& command) {
  return std::ranges::any_of(command,
                             [](const std::string& w) { return w == "pytest" || w == "py.test" || w.ends_with("/pytest"); });
}

TestRunResult run_self_fix_tests(const SelfFixHost& host, const std::vector<std::string>& command,
                                 const fs::path& worktree, const std::optional<std::string>& target,
                                 const std::optional<fs::path>& report, const std::vector<fs::path>& writable) {
  ContainedCommand run;
  run.argv = command;
  run.working_root = worktree;
  run.writable = writable;
  if (target) run.argv.push_back(*target);
  if (is_pytest_command(command)) {
    const bool regression = target.has_value() || report.has_value();
    if (regression) {
      run.argv.insert(run.argv.end(), {"-o", "addopts=", "-o", "junit_family=xunit1", "-o", "xfail_strict=true",
                                       "--color=no", "--rootdir=" + worktree.string()});
      if (report) run.argv.push_back("--junitxml=" + report->string());
      run.argv.insert(run.argv.end(), {"-p", "no:cacheprovider"});
    } else {
      run.argv.insert(run.argv.end(), {"-o", "addopts=", "-p", "no:cacheprovider"});
    }
    // The cleared environment has no PYTEST_ADDOPTS, PYTEST_PLUGINS, PYTHONSTARTUP, PYTHONPATH,
    // PYTHONHOME or PYTHONUSERBASE to begin with.
    run.env = {{"PYTHONDONTWRITEBYTECODE", "1"}, {"PYTEST_DISABLE_PLUGIN_AUTOLOAD", "1"}, {"PYTHONNOUSERSITE", "1"}};
  }
  const ContainedOutcome outcome = run_contained(host, run);
  if (!outcome.started) return {false, "failed to run test command: " + outcome.error, false};
  return {outcome.passed(), text::lossy_utf8(outcome.out) + text::lossy_utf8(outcome.err)};
}

std::optional<std::string> check_pytest_output(const std::vector<std::string>& command, std::string_view output,
                                               bool regression_mode) {
  if (!is_pytest_command(command)) return std::nullopt;
  const std::string lower = text::ascii_lower(output);
  if (lower.find("no tests ran") != std::string::npos)
    return "anti-silence: pytest GREEN but 'no tests ran' (suite silenced)";
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= output.size();) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  std::string_view summary;
  static constexpr std::string_view kWords[] = {" passed",  " failed",  " error",   " skipped",
                                                " deselected", " xfailed", " xpassed", "no tests ran"};
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = strip_equals(*it);
    if (std::ranges::any_of(kWords, [&](std::string_view w) { return line.find(w) != std::string_view::npos; })) {
      summary = line;
      break;
    }
  }
  uint64_t passed = 0, skipped = 0, xfailed = 0, xpassed = 0, deselected = 0;
  const std::vector<std::string> words = split_words(summary);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(words[i].data(), words[i].data() + words[i].size(), n);
    if (ec != std::errc() || end != words[i].data() + words[i].size()) continue;
    const std::string& what = words[i + 1];
    if (what == "passed") passed += n;
    else if (what == "skipped") skipped += n;
    else if (what == "xfailed") xfailed += n;
    else if (what == "xpassed") xpassed += n;
    else if (what == "deselected") deselected += n;
  }
  if (passed == 0) return "anti-silence: pytest GREEN with 0 passed tests - a fix must make tests PASS, not vanish";
  if (regression_mode) {
    const std::pair<uint64_t, std::string_view> counts[] = {
        {skipped, "skipped"}, {xfailed, "xfailed"}, {xpassed, "xpassed"}, {deselected, "deselected"}};
    for (const auto& [count, word] : counts)
      if (count > 0)
        return fmt::format(
            "anti-silence: regression run reported {} {} test(s) at GREEN - a fix must make the failing test "
            "PASS, not skip/deselect it",
            count, word);
  }
  return std::nullopt;
}

Result<std::string> hash_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf, static_cast<size_t>(in.gcount()));
  }
  const bool bad = in.bad();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  if (bad) return fail(fmt::format("read {}: read error", path.string()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

Result<FileSnapshot> snapshot_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileSnapshot{};
    return fail(std::strerror(errno));
  }
  auto hash = hash_file(path);
  if (!hash) return fail(hash.error().message);
  return FileSnapshot{true, to_ns(st.st_ctim), *hash, static_cast<uint64_t>(st.st_dev),
                      static_cast<uint64_t>(st.st_ino)};
}

Result<TreeSnapshot> snapshot_tree(const fs::path& worktree) {
  TreeSnapshot out;
  auto add = [&](const fs::path& p, const std::string& key) -> Status {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(fmt::format("lstat {} failed: {}", p.string(), std::strerror(errno)));
    TreeEntry e;
    e.kind = S_ISLNK(st.st_mode) ? "symlink" : S_ISDIR(st.st_mode) ? "dir" : "file";
    e.size = e.kind == "file" ? static_cast<uint64_t>(st.st_size) : 0;
    e.dev = static_cast<uint64_t>(st.st_dev);
    e.ino = static_cast<uint64_t>(st.st_ino);
    e.mtime_ns = to_ns(st.st_mtim);
    e.ctime_ns = to_ns(st.st_ctim);
    out[key] = e;
    return {};
  };
  if (Status root = add(worktree, ""); !root) return fail(root.error().message);
  std::error_code ec;
  fs::recursive_directory_iterator it(worktree, fs::directory_options::none, ec);
  if (ec) return fail(fmt::format("worktree walk failed: {}", ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("worktree walk failed: {}", ec.message()));
    const fs::path rel = it->path().lexically_relative(worktree);
    if (rel.empty() || *rel.begin() == "..") return fail("walk produced a path outside the worktree");
    if (it.depth() == 0 && it->path().filename() == ".git") {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    if (Status added = add(it->path(), rel.string()); !added) return fail(added.error().message);
  }
  if (ec) return fail(fmt::format("worktree walk failed: {}", ec.message()));
  return out;
}

}  // namespace sivo::operator_::selffix
