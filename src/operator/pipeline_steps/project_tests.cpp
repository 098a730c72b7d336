#include "operator/pipeline_steps/project_tests.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/whole_file.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::pipeline_steps {

namespace fs = std::filesystem;

namespace {

constexpr TestKind kKinds[] = {TestKind::cargo, TestKind::npm, TestKind::pytest, TestKind::go};
constexpr std::string_view kEndMarkers[] = {
    ".git", ".hg", "Cargo.toml", "package.json", "go.mod", "pyproject.toml", "setup.py"};

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::vector<fs::path> sorted_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path());
  std::ranges::sort(out);
  return out;
}

std::optional<ProjectTestCommand> npm_command(const fs::path& d) {
  auto text = read_small_text_file(d / "package.json");
  if (!text) return std::nullopt;
  Result<nlohmann::json> parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json* scripts = parsed->contains("scripts") ? &(*parsed)["scripts"] : nullptr;
  if (!scripts || !scripts->is_object() || !scripts->contains("test") || !(*scripts)["test"].is_string())
    return std::nullopt;
  const std::string script = (*scripts)["test"].get<std::string>();
  const std::string lower = text::ascii_lower(text::trim(script));
  if (lower.empty() || lower.find("no test specified") != std::string::npos || lower == "true")
    return std::nullopt;
  return ProjectTestCommand{d, {"test"}, "npm test", "package.json test script: " + script, TestKind::npm};
}

std::optional<ProjectTestCommand> pytest_command(const fs::path& d, bool first) {
  auto make = [&](std::string evidence) {
    return ProjectTestCommand{d,
                              {"-m", "pytest", "-q", "--no-header"},
                              "python -m pytest -q",
                              std::move(evidence),
                              TestKind::pytest};
  };
  if (path_exists(d / "pytest.ini")) return make("pytest.ini");
  if (path_exists(d / "conftest.py")) return make("conftest.py");
  for (auto [file, section] :
       {std::pair<std::string_view, std::string_view>{"pyproject.toml", "[tool.pytest"},
        {"setup.cfg", "[tool:pytest]"},
        {"tox.ini", "[pytest]"}}) {
    auto text = read_small_text_file(d / file);
    if (text && text->find(section) != std::string::npos)
      return make(std::string(file) + " " + std::string(section));
  }
  if (is_dir(d / "tests"))
    if (auto name = first_python_test_file(d / "tests")) return make("tests/" + *name);
  if (first)
    if (auto name = first_python_test_file(d)) return make(*name);
  return std::nullopt;
}

std::optional<ProjectTestCommand> go_command(const fs::path& d) {
  if (!path_exists(d / "go.mod")) return std::nullopt;
  std::vector<fs::path> stack{d};
  size_t files = 0;
  while (!stack.empty()) {
    const fs::path folder = stack.back();
    stack.pop_back();
    for (const auto& entry : sorted_entries(folder)) {
      const std::string name = entry.filename().string();
      if (is_dir(entry)) {
        if (!name.starts_with('.') && name != "vendor") stack.push_back(entry);
        continue;
      }
      if (name.ends_with("_test.go"))
        return ProjectTestCommand{d, {"test", "./..."}, "go test ./...", "go.mod and " + name, TestKind::go};
      if (++files > 599) return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<ProjectTestCommand> cargo_command(const fs::path& d) {
  if (!path_exists(d / "Cargo.toml")) return std::nullopt;
  std::optional<std::string> inner;
  if (is_dir(d / "tests")) {
    for (const auto& entry : sorted_entries(d / "tests")) {
      if (text::ascii_lower(entry.filename().string()).ends_with(".rs")) {
        inner = "tests/" + entry.filename().string();
        break;
      }
    }
  } else if (is_dir(d / "src")) {
    std::vector<fs::path> stack{d / "src"};
    size_t read = 0;
    uint64_t bytes = 0;
    while (!stack.empty() && !inner) {
      const fs::path folder = stack.back();
      stack.pop_back();
      for (const auto& entry : sorted_entries(folder)) {
        if (is_dir(entry)) {
          stack.push_back(entry);
          continue;
        }
        if (entry.extension() != ".rs") continue;
        auto text = read_small_text_file(entry);
        ++read;
        bytes += text ? text->size() : 0;
        if (read > 599 || bytes > 67108863) return std::nullopt;
        if (text && (text->find("#[test]") != std::string::npos ||
                     text->find("#[tokio::test]") != std::string::npos)) {
          std::string rel = entry.lexically_relative(d).generic_string();
          inner = rel;
          break;
        }
      }
    }
  }
  if (!inner) return std::nullopt;
  std::vector<std::string> args = {"test"};
  if (path_exists(d / "src" / "lib.rs")) args.push_back("--lib");
  args.push_back("--no-fail-fast");
  std::string display = "cargo";
  for (const auto& a : args) display += " " + a;
  return ProjectTestCommand{d, args, display, "Cargo.toml and " + *inner, TestKind::cargo};
}

std::string hex(const unsigned char* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

// "sha256=<hex>" of the file read in 64 KiB pieces within the budget; "unmeasured" when it is not
// a regular file, does not fit, or changed or was replaced while it was read. Its size and time are
// those of the file that was opened and read, not of whatever the path names before or after; the
// open does not wait on a pipe, which is no regular file.
std::string measure_file(const fs::path& path, uint64_t& budget) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return "unmeasured";
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
      static_cast<uint64_t>(before.st_size) > budget)
    return "unmeasured";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::array<char, 65536> buf{};
  uint64_t total = 0;
  bool failed = false;
  while (true) {
    const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    const auto bytes = static_cast<uint64_t>(got);
    if (bytes > budget) {
      failed = true;
      break;
    }
    budget -= bytes;
    total += bytes;
    EVP_DigestUpdate(md, buf.data(), bytes);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  struct stat after {};
  if (failed || ::fstat(fd.get(), &after) != 0 || total != static_cast<uint64_t>(before.st_size) ||
      after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    return "unmeasured";
  // A file put in the path's place while it was read leaves the digest of one the path no longer
  // names.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || named.st_dev != after.st_dev || named.st_ino != after.st_ino)
    return "unmeasured";
  return "sha256=" + hex(digest, len);
}

bool kind_test_file(TestKind kind, const std::string& lower) {
  switch (kind) {
    case TestKind::npm:
      return lower.find(".test.") != std::string::npos || lower.find(".spec.") != std::string::npos;
    case TestKind::pytest:
      return is_python_test_file(lower);
    case TestKind::go:
      return lower.ends_with("_test.go");
    case TestKind::cargo:
      return lower.ends_with(".rs");
  }
  return false;
}

std::string first_word_after(std::string_view line, std::string_view marker) {
  const size_t at = line.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text::trim(line.substr(at + marker.size()));
  const size_t end = rest.find_first_of(" \t");
  return std::string(rest.substr(0, end));
}

// "go test" as its own words: "cargo test" holds the same letters.
bool has_go_test(std::string_view lower) {
  for (size_t at = lower.find("go test"); at != std::string_view::npos; at = lower.find("go test", at + 1))
    if (at == 0 || !std::isalnum(static_cast<unsigned char>(lower[at - 1]))) return true;
  return false;
}

std::string output_tail(std::string_view output) {
  const size_t chars = text::char_count(output);
  if (chars <= 2000) return std::string(text::trim(output));
  // Skip to the character 2000 from the end.
  size_t skip = chars - 2000;
  size_t i = 0;
  while (skip > 0 && i < output.size()) {
    ++i;
    while (i < output.size() && (static_cast<unsigned char>(output[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return std::string(text::trim(output.substr(i)));
}

}  // namespace

std::set<std::string> collect_file_extensions(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) {
    const std::string ext = fs::path(p).extension().string();
    if (ext.size() > 1 && text::is_valid_utf8(ext)) out.insert(text::ascii_lower(ext.substr(1)));
  }
  return out;
}

const std::vector<std::string>& test_kind_extensions(TestKind kind) {
  static const std::vector<std::string> cargo = {"rs"};
  static const std::vector<std::string> npm = {"js", "mjs", "cjs", "jsx", "ts", "tsx", "svelte", "vue"};
  static const std::vector<std::string> py = {"py"};
  static const std::vector<std::string> go = {"go"};
  switch (kind) {
    case TestKind::cargo:
      return cargo;
    case TestKind::npm:
      return npm;
    case TestKind::pytest:
      return py;
    case TestKind::go:
      return go;
  }
  return py;
}

bool is_python_test_file(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  return lower.ends_with(".py") && (lower.starts_with("test_") || lower.ends_with("_test.py"));
}

std::optional<std::string> first_python_test_file(const fs::path& folder) {
  for (const auto& entry : sorted_entries(folder)) {
    std::error_code ec;
    if (fs::is_regular_file(entry, ec) && is_python_test_file(entry.filename().string()))
      return entry.filename().string();
  }
  return std::nullopt;
}

std::optional<std::string> read_text_file(const fs::path& path, uintmax_t max_bytes) {
  return read_utf8_file(path, max_bytes);
}

std::optional<std::string> read_small_text_file(const fs::path& path) {
  return read_text_file(path, 4194304);
}

std::optional<ProjectTestCommand> discover_project_tests(const fs::path& start,
                                                         const std::set<std::string>& extensions) {
  fs::path folder = is_dir(start) ? start : start.parent_path();
  if (folder.empty()) return std::nullopt;
  std::vector<TestKind> order;
  for (TestKind k : kKinds)
    if (std::ranges::any_of(test_kind_extensions(k),
                            [&](const std::string& e) { return extensions.contains(e); }))
      order.push_back(k);
  for (TestKind k : kKinds)
    if (std::ranges::find(order, k) == order.end()) order.push_back(k);
  std::error_code ec;
  const fs::path temp = fs::canonical(fs::temp_directory_path(ec), ec);
  const bool temp_known = !ec;
  for (int visited = 0; visited < 8; ++visited) {
    std::error_code cec;
    const fs::path canon = fs::canonical(folder, cec);
    if (temp_known && !cec && canon == temp) return std::nullopt;
    for (TestKind kind : order) {
      std::optional<ProjectTestCommand> found;
      switch (kind) {
        case TestKind::npm:
          found = npm_command(folder);
          break;
        case TestKind::pytest:
          found = pytest_command(folder, visited == 0);
          break;
        case TestKind::go:
          found = go_command(folder);
          break;
        case TestKind::cargo:
          found = cargo_command(folder);
          break;
      }
      if (found) {
        found->vetoed = !extensions.empty() &&
                        std::ranges::none_of(test_kind_extensions(kind),
                                             [&](const std::string& e) { return extensions.contains(e); });
        return found;
      }
    }
    if (std::ranges::any_of(kEndMarkers, [&](std::string_view m) { return path_exists(folder / m); }))
      return std::nullopt;
    if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
    folder = folder.parent_path();
  }
  return std::nullopt;
}

TestInventoryFingerprint measure_test_inventory(const ProjectTestCommand& command) {
  TestInventoryFingerprint print;
  const fs::path& d = command.project_dir;
  print.project_path = d.string();
  std::ranges::replace(print.project_path, '\\', '/');
  print.display = command.display;
  if (is_dir(d / ".git")) {
    if (auto head = read_small_text_file(d / ".git" / "HEAD")) {
      const std::string h(text::trim(*head));
      if (h.starts_with("ref: ")) {
        const std::string ref = h.substr(5);
        auto target = read_small_text_file(d / ".git" / ref);
        print.head = target ? text::utf8_prefix_chars(text::trim(*target), 40) : ref;
      } else {
        print.head = text::utf8_prefix_chars(h, 40);
      }
    }
  }
  uint64_t budget = 67108864;
  std::vector<std::pair<fs::path, std::string>> folders;
  if (command.kind != TestKind::cargo) folders.emplace_back(d, "");
  folders.emplace_back(d / "tests", "tests");
  folders.emplace_back(d / "__tests__", "__tests__");
  for (const auto& [folder, label] : folders) {
    for (const auto& entry : sorted_entries(folder)) {
      if (print.test_files.size() >= 600) {
        print.test_files.emplace_back("scan:unmeasured");
        break;
      }
      std::error_code ec;
      const std::string name = entry.filename().string();
      if (name.empty() || !fs::is_regular_file(entry, ec) ||
          !kind_test_file(command.kind, text::ascii_lower(name)))
        continue;
      print.test_files.push_back((label.empty() ? name : label + "/" + name) + ":" +
                                 measure_file(entry, budget));
    }
  }
  std::ranges::sort(print.test_files);
  print.test_files.erase(std::unique(print.test_files.begin(), print.test_files.end()),
                         print.test_files.end());
  std::string_view evidence = text::trim(command.evidence);
  const std::string word(evidence.substr(0, evidence.find_first_of(" \t")));
  if (!word.empty()) {
    std::ifstream file(d / word, std::ios::binary);
    if (file) {
      std::stringstream buffer;
      buffer << file.rdbuf();
      const std::string content = buffer.str();
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
      print.evidence_file = fmt::format("{}:{}:{}", word, content.size(), hex(digest, len).substr(0, 16));
    } else {
      print.evidence_file = word + ":absent";
    }
  }
  return print;
}

std::string_view test_verdict_name(TestVerdict verdict) {
  switch (verdict) {
    case TestVerdict::passed:
      return "Passed";
    case TestVerdict::failed:
      return "Failed";
    case TestVerdict::no_tests:
      return "NoTests";
    case TestVerdict::inconclusive:
      return "Inconclusive";
    case TestVerdict::unavailable:
      return "Unavailable";
    case TestVerdict::timed_out:
      return "TimedOut";
  }
  return "Inconclusive";
}

std::optional<uint64_t> count_before_marker(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t end = at;
  while (end > 0 && !std::isdigit(static_cast<unsigned char>(text[end - 1]))) --end;
  if (end == 0) return std::nullopt;
  size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data() + begin, text.data() + end, n);
  if (ec != std::errc()) return std::nullopt;
  return n;
}

bool pytest_internal_error(std::string_view output) {
  for (std::string_view line : text::split_lines(output)) {
    const std::string_view t = text::trim(line);
    if ((t.starts_with("!") && contains(t, "Exit:")) || t.starts_with("INTERNALERROR")) return true;
  }
  return false;
}

std::pair<TestVerdict, std::string> pytest_exit_verdict(std::optional<int> exit_code,
                                                        std::string_view output) {
  if (!exit_code) return {TestVerdict::inconclusive, "pytest ended without an exit status"};
  if (*exit_code == 0) return {TestVerdict::passed, ""};
  if (*exit_code == 5) return {TestVerdict::no_tests, ""};
  if (*exit_code == 1 &&
      (contains(output, "No module named pytest") || contains(output, "No module named _pytest")))
    return {TestVerdict::unavailable, "pytest is not installed"};
  if (*exit_code == 1 && !pytest_internal_error(output)) return {TestVerdict::failed, ""};
  return {TestVerdict::inconclusive,
          fmt::format("pytest ended without an assertion verdict (exit code {})", *exit_code)};
}

ProjectTestRun parse_test_run_output(const ProjectTestCommand& command, std::optional<int> exit_code,
                                     std::string_view output) {
  ProjectTestRun run;
  run.display = command.display;
  run.kind = command.kind;
  const bool success = exit_code && *exit_code == 0;
  for (std::string_view line : text::split_lines(output)) {
    switch (command.kind) {
      case TestKind::npm: {
        if (auto w = first_word_after(line, "FAIL "); !w.empty()) run.failing_tests.insert(w);
        if (const size_t at = line.find("not ok "); at != std::string_view::npos) {
          std::string_view rest = line.substr(at + 7);
          if (const size_t dash = rest.find(" - "); dash != std::string_view::npos)
            rest = rest.substr(dash + 3);
          rest = text::trim(rest);
          if (!rest.empty()) run.failing_tests.emplace(rest);
        }
        break;
      }
      case TestKind::pytest: {
        for (std::string_view marker : {"FAILED ", "ERROR "}) {
          const std::string w = first_word_after(line, marker);
          if (!w.empty() && (contains(w, "::") || w.ends_with(".py"))) run.failing_tests.insert(w);
        }
        if (line.ends_with(" FAILED")) {
          const std::string_view before = text::trim(line.substr(0, line.size() - 7));
          if (contains(before, "::")) run.failing_tests.emplace(before);
        }
        break;
      }
      case TestKind::go:
        if (auto w = first_word_after(line, "--- FAIL: "); !w.empty()) run.failing_tests.insert(w);
        break;
      case TestKind::cargo:
        if (const size_t at = line.find("test ");
            at != std::string_view::npos && text::trim(line.substr(at + 5)).ends_with("FAILED"))
          if (auto w = first_word_after(line, "test "); !w.empty()) run.failing_tests.insert(w);
        break;
    }
    switch (command.kind) {
      case TestKind::npm:
      case TestKind::pytest:
        if (contains(line, " passed") || contains(line, " failed")) {
          const uint64_t p = count_before_marker(line, " passed").value_or(0);
          const uint64_t f = count_before_marker(line, " failed").value_or(0);
          if (p != 0 || f != 0) {
            run.passed = p;
            run.failed = f;
            run.counted = true;
          }
        }
        break;
      case TestKind::go:
        if (line.starts_with("--- FAIL: ")) {
          ++run.failed;
          run.counted = true;
        } else if (line.starts_with("--- PASS: ")) {
          ++run.passed;
          run.counted = true;
        }
        break;
      case TestKind::cargo:
        if (const size_t at = line.find("test result:"); at != std::string_view::npos) {
          const std::string_view rest = line.substr(at);
          auto p = count_before_marker(rest, " passed");
          auto f = count_before_marker(rest, " failed");
          if (p && f) {
            run.passed += *p;
            run.failed += *f;
            run.counted = true;
          }
        }
        break;
    }
  }
  if (!run.failing_tests.empty() || (run.counted && run.failed > 0)) {
    run.verdict = TestVerdict::failed;
  } else if (run.counted && run.passed == 0 && success) {
    run.verdict = TestVerdict::no_tests;
  } else if (success) {
    run.verdict = TestVerdict::passed;
  } else {
    bool decided = false;
    if (command.kind == TestKind::pytest) {
      auto [verdict, message] = pytest_exit_verdict(exit_code, output);
      if (verdict == TestVerdict::no_tests || verdict == TestVerdict::inconclusive ||
          verdict == TestVerdict::unavailable) {
        run.verdict = verdict;
        run.message = std::move(message);
        decided = true;
      }
    }
    if (!decided) {
      run.verdict = TestVerdict::inconclusive;
      run.message = exit_code ? fmt::format("the runner exited {} without naming a failing test", *exit_code)
                              : std::string("the runner stopped without naming a failing test");
    }
  }
  run.output_tail = output_tail(output);
  run.fingerprint = measure_test_inventory(command);
  return run;
}

ProjectTestRun runner_unavailable_run(const ProjectTestCommand& command, std::string message) {
  ProjectTestRun run;
  run.verdict = TestVerdict::unavailable;
  run.message = std::move(message);
  run.display = command.display;
  run.kind = command.kind;
  run.fingerprint = measure_test_inventory(command);
  return run;
}

bool is_verification_command(std::string_view command) {
  const std::string c = text::ascii_lower(command);
  for (std::string_view part : {"cargo check", "cargo test", "cargo build", "pytest", "py.test", "npm test",
                                "npm run test", "pnpm test", "yarn test", "node --test", "node --check"})
    if (contains(c, part)) return true;
  if (has_go_test(c)) return true;
  if (contains(c, "python") && contains(c, "unittest")) return true;
  const std::string_view t = text::trim(c);
  const std::vector<std::string_view> words = blank_separated_words(t);
  return words.size() == 2 && (words[0] == "python" || words[0] == "python3" || words[0] == "node") &&
         (words[1].ends_with(".py") || words[1].ends_with(".js") || words[1].ends_with(".mjs")) &&
         !contains(c, "&&") && !contains(c, "|") && !contains(c, ";");
}

bool test_command_passed(std::string_view command, std::string_view output) {
  if (!is_verification_command(command)) return false;
  const std::string c = text::ascii_lower(command);
  const bool pytest = contains(c, "pytest") || contains(c, "py.test");
  const bool unittest = contains(c, "python") && contains(c, "unittest");
  const bool node = contains(c, "npm test") || contains(c, "npm run test") || contains(c, "pnpm test") ||
                    contains(c, "yarn test") || contains(c, "node --test") || contains(c, "node --check");
  const bool go = has_go_test(c);
  const bool cargo_test = contains(c, "cargo test");
  for (std::string_view bad :
       {"(exit code 1)", "(exit code 101)", "test result: FAILED", "error[E", "error: could not compile",
        "could not compile", "FAILED", "ERROR collecting", "Traceback (most recent call last)"})
    if (contains(output, bad)) return false;
  if (pytest || cargo_test) {
    std::istringstream words{std::string(output)};
    std::string prev, word;
    uint64_t total = 0;
    while (words >> word) {
      if (word.starts_with("passed")) {
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(prev.data(), prev.data() + prev.size(), n);
        if (ec == std::errc() && p == prev.data() + prev.size()) total += n;
      }
      prev = word;
    }
    if (total == 0) return false;
  }
  if (unittest) {
    bool ran = false, ok = false;
    for (std::string_view line : text::split_lines(output)) {
      std::istringstream in{std::string(line)};
      std::string first, second;
      in >> first >> second;
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(second.data(), second.data() + second.size(), n);
      if (first == "Ran" && ec == std::errc() && n > 0) ran = true;
      if (text::trim(line) == "OK") ok = true;
    }
    if (!ran || !ok) return false;
  }
  if (contains(output, "(exit code 0)")) return true;
  if (pytest || unittest || node || go) return false;
  if (contains(output, "test result: ok")) return true;
  if (contains(output, "test result:")) return contains(output, "0 failed");
  return false;
}

bool pytest_unavailable(std::string_view command, std::string_view output,
                        const std::function<bool(std::string_view)>& cargo_environment_failure) {
  const std::string c = text::ascii_lower(command);
  const std::string o = text::ascii_lower(output);
  auto any = [&](std::initializer_list<std::string_view> parts) {
    return std::ranges::any_of(parts, [&](std::string_view p) { return contains(o, p); });
  };
  if (contains(c, "pytest") || contains(c, "py.test"))
    return any({"no module named pytest", "no module named _pytest",
                "modulenotfounderror: no module named 'backports",
                "modulenotfounderror: no module named \"backports", "pytest: command not found",
                "could not run pytest"});
  if (contains(c, "npm test") || contains(c, "npm run test"))
    return any({"npm: command not found", "missing script: test", "cannot find module"});
  if (has_go_test(c)) return any({"go: command not found"});
  return cargo_environment_failure && cargo_environment_failure(output);
}

std::optional<std::string> first_changed_script_file(const std::vector<std::string>& changed,
                                                     const std::optional<fs::path>& root) {
  for (const auto& path : changed) {
    const std::string lower = text::ascii_lower(path);
    if (!(lower.ends_with(".js") || lower.ends_with(".mjs") || lower.ends_with(".cjs") ||
          lower.ends_with(".jsx")))
      continue;
    const fs::path p(path);
    std::error_code ec;
    if (p.is_absolute() && fs::is_regular_file(p, ec)) return path;
    if (root && fs::is_regular_file(*root / p, ec)) return (*root / p).string();
    if (!p.is_absolute() && fs::is_regular_file(p, ec)) return path;
  }
  return std::nullopt;
}

void ProjectTestSetupCache::find(const std::vector<std::string>& touched,
                                 const std::optional<fs::path>& root) {
  if (searched_) return;
  searched_ = true;
  const std::set<std::string> exts = collect_file_extensions(touched);
  std::optional<fs::path> anchor;
  for (const auto& t : touched) {
    const std::set<std::string> one = collect_file_extensions({t});
    const bool known = !one.empty() && std::ranges::any_of(kKinds, [&](TestKind k) {
      const auto& list = test_kind_extensions(k);
      return std::ranges::find(list, *one.begin()) != list.end();
    });
    if (known) {
      anchor = t;
      break;
    }
  }
  if (!anchor && !touched.empty()) anchor = touched.front();
  if (!anchor && root) anchor = *root;
  if (!anchor) return;
  if (anchor->is_relative() && root) anchor = *root / *anchor;
  setup_ = discover_project_tests(*anchor, exts);
  if (!setup_)
    log::out("[project_tests] no test setup found near " + anchor->string() + " - nothing to run");
  else
    log::out("[project_tests] this project tests itself with " + setup_->display + " in " +
             setup_->project_dir.string() + " (found from " + setup_->evidence + ")");
}

std::string project_test_shell_command(const ProjectTestCommand& command) {
  std::string line;
  switch (command.kind) {
    case TestKind::pytest:
      line = python_command_prefix();
      break;
    case TestKind::cargo: {
      // Test builds share one target folder per project in the temporary folder the command sees
      // (a target folder the shell already gives the run's worktree is kept: it is shared by every
      // run on the repository), and this program's own build script skips its desktop-shell step.
      const std::string name = command.project_dir.filename().string();
      const std::string target = "/tmp/sivo-operator-test-target/" + (name.empty() ? std::string("repo") : name);
      line = "export SIVO_SKIP_DESKTOP_BUILD=1 CARGO_TARGET_DIR=${CARGO_TARGET_DIR:-" + shell_single_quote(target) +
             "}; cargo";
      break;
    }
    case TestKind::npm:
      line = "npm";
      break;
    case TestKind::go:
      line = "go";
      break;
  }
  for (const auto& a : command.args) line += " " + a;
  return line;
}

boost::asio::awaitable<ProjectTestRun> run_project_tests(const ProjectTestCommand& command,
                                                         std::chrono::seconds limit, BashRunner bash,
                                                         bool (*environment_failure)(std::string_view)) {
  const std::string program = command.kind == TestKind::pytest  ? "python"
                              : command.kind == TestKind::cargo ? "cargo"
                              : command.kind == TestKind::npm   ? "npm"
                                                                : "go";
  if (!bash)
    co_return runner_unavailable_run(command, program + " could not start: no shell is available to the run");
  // (Arguments of an awaited call are named first: the compiler mishandles temporaries there.)
  std::string line = project_test_shell_command(command);
  fs::path folder = command.project_dir;
  const std::string result = co_await bash(std::move(line), std::move(folder), limit);
  if (shell_timed_out(result)) {
    ProjectTestRun run = runner_unavailable_run(command, "");
    run.verdict = TestVerdict::timed_out;
    co_return run;
  }
  const std::optional<int> code = shell_exit_code(result);
  const std::string output = shell_output(result);
  if (!code || shell_refused(result))
    co_return runner_unavailable_run(command,
                                     program + " could not start: " + std::string(text::trim(output)));
  if (*code == 127 && contains(output, "not found"))
    co_return runner_unavailable_run(command, program + " is not installed on this machine");
  // A cargo, npm or go run that the machine stopped (a lock, a permission, a full disk) says
  // nothing about the code: it is no verdict.
  if (command.kind != TestKind::pytest && *code != 0 && environment_failure && environment_failure(output)) {
    const size_t chars = text::char_count(output);
    const size_t skip = chars > 200 ? text::utf8_prefix_chars(output, chars - 200).size() : 0;
    co_return runner_unavailable_run(command, "the machine could not complete the run: " +
                                                  std::string(text::trim(output.substr(skip))));
  }
  co_return parse_test_run_output(command, code, output);
}

std::string describe_tests_before_picture(const ProjectTestRun& run) {
  const std::string c = "`" + run.display + "`";
  switch (run.verdict) {
    case TestVerdict::passed:
      return "Before I changed anything: the project's tests all pass, with " + c + ".";
    case TestVerdict::failed: {
      const uint64_t n = run.failed > 0 ? run.failed : run.failing_tests.size();
      if (n >= 1)
        return fmt::format(
            "Before I changed anything: {} of this project's tests {} already failing, with {}. Those are "
            "not mine, "
            "and I will only hold my work back for a test I break myself.",
            n, n == 1 ? "was" : "were", c);
      return "Before I changed anything: the project's tests were already failing, with " + c +
             ". That is not mine, and I will only hold my work back for a test I break myself.";
    }
    case TestVerdict::no_tests:
      return "Before I changed anything: " + c +
             " ran and collected no tests, so there is nothing here that can vouch for my change.";
    case TestVerdict::inconclusive:
      return "Before I changed anything: " + c + " never reached a verdict - " + run.message +
             " - so I have no before-picture to compare against.";
    case TestVerdict::unavailable:
      return "I could not take a before-picture of the project's tests: " + run.message + ".";
    case TestVerdict::timed_out:
      return "The project's tests did not finish in time for a before-picture, so I am leaving " + c +
             " alone for this run.";
  }
  return {};
}

}  // namespace sivo::operator_::pipeline_steps
