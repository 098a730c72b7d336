#include "operator/shell/command_telemetry.h"

#include <algorithm>

#include "core/text.h"
#include "screens/shell_parse.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> words_of(std::string_view s) {
  const std::vector<std::string_view> words = screens::rough_command_words(s);
  return {words.begin(), words.end()};
}

bool is_assignment_word(std::string_view w) {
  const size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (w[0] >= '0' && w[0] <= '9') return false;
  return std::all_of(w.begin(), w.begin() + static_cast<ptrdiff_t>(eq), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::vector<std::string> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + sep.size();
  }
  return out;
}

std::string program_of(const std::string& word) {
  const size_t cut = word.find_last_of('/');
  return cut == std::string::npos ? word : word.substr(cut + 1);
}

bool accepted(const std::vector<std::string>& w) {
  const std::string program = program_of(w[0]);
  const std::string second = w.size() > 1 ? w[1] : "";
  const auto one_of = [](const std::string& v, std::initializer_list<const char*> list) {
    return std::any_of(list.begin(), list.end(), [&](const char* x) { return v == x; });
  };
  if (one_of(program, {"make", "tox", "pytest", "ctest"})) return true;
  if (program == "python" || program == "python3") {
    return (second == "-m" && w.size() > 2 && w[2] != "py_compile") || second.ends_with(".py");
  }
  if (program == "bash" || program == "sh") return second.ends_with(".sh");
  if (program == "node")
    return second.ends_with(".js") || second.ends_with(".mjs") || second.ends_with(".cjs");
  if (one_of(program, {"npm", "yarn", "pnpm"})) return second == "test" || second == "run";
  if (program == "cargo") return one_of(second, {"test", "check", "build"});
  if (program == "go") return one_of(second, {"test", "vet", "build"});
  return program.ends_with(".sh");
}

bool has_test_file(const fs::path& folder) {
  size_t folders = 0;
  std::vector<fs::path> pending{folder};
  while (!pending.empty() && folders < 2048) {
    const fs::path dir = pending.back();
    pending.pop_back();
    ++folders;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code sec;
      const auto st = it->symlink_status(sec);
      if (fs::is_directory(st)) {
        if (name != ".git" && name != "node_modules" && name != "target" && name != "__pycache__" &&
            name != ".venv" && name != "venv") {
          pending.push_back(it->path());
        }
      } else if (name.ends_with(".py") && (name.starts_with("test_") || name.ends_with("_test.py"))) {
        return true;
      }
    }
  }
  return false;
}

bool applies(const std::string& candidate, const fs::path& folder) {
  const auto w = words_of(candidate);
  if (w.empty()) return true;
  const std::string program = program_of(w[0]);
  std::error_code ec;
  const auto tests = [&] { return fs::is_directory(folder / "tests", ec) || has_test_file(folder); };
  if (program == "pytest") return tests();
  if ((program == "python" || program == "python3") && w.size() > 2 && w[1] == "-m" && w[2] == "pytest")
    return tests();
  if (program == "cargo") return fs::exists(folder / "Cargo.toml", ec);
  if (program == "npm" || program == "npx") return fs::exists(folder / "package.json", ec);
  if (program == "make") return fs::exists(folder / "Makefile", ec) || fs::exists(folder / "makefile", ec);
  return true;
}

}  // namespace

std::vector<std::string> extract_verification_commands(std::string_view command, const fs::path& folder) {
  std::string prefix = folder.string();
  while (prefix.ends_with("/")) prefix.pop_back();
  if (!prefix.empty()) prefix += "/";
  std::vector<std::string> out;
  for (const auto& and_part : split_all(command, "&&")) {
    for (const auto& semi_part : split_all(and_part, ";")) {
      for (const auto& line : split_all(semi_part, "\n")) {
        std::string piece(text::trim(line));
        // A command run in a subshell of its own ("( pytest -q )", as the kernel wraps the
        // model's commands) is the command inside it.
        while (piece.size() >= 2 && piece.front() == '(' && piece.back() == ')')
          piece = std::string(text::trim(std::string_view(piece).substr(1, piece.size() - 2)));
        for (;;) {
          const size_t space = piece.find_first_of(" \t");
          if (space == std::string::npos || !is_assignment_word(std::string_view(piece).substr(0, space)))
            break;
          piece = std::string(text::trim(std::string_view(piece).substr(space)));
        }
        if (piece.empty()) continue;
        if (piece.find_first_of("|><`") != std::string::npos || piece.find("$(") != std::string::npos ||
            piece.find("${") != std::string::npos) {
          continue;
        }
        if (!prefix.empty()) {
          for (size_t at; (at = piece.find(prefix)) != std::string::npos;) piece.erase(at, prefix.size());
        }
        const auto w = words_of(piece);
        if (w.empty() || w[0] == "cd" || !accepted(w)) continue;
        if (std::any_of(w.begin(), w.end(), [](const std::string& x) { return x.starts_with("/"); }))
          continue;
        std::string joined;
        for (const auto& x : w) joined += (joined.empty() ? "" : " ") + x;
        if (text::char_count(joined) <= 200 && std::find(out.begin(), out.end(), joined) == out.end()) {
          out.push_back(joined);
        }
      }
    }
  }
  return out;
}

std::string prior_experience_hint(const std::vector<std::string>& recipe_hints,
                                  const std::vector<std::string>& verified, const fs::path& folder) {
  std::string listed;
  for (const auto& hint : recipe_hints) {
    if (std::find(verified.begin(), verified.end(), hint) != verified.end()) continue;
    if (!applies(hint, folder)) continue;
    listed += (listed.empty() ? "`" : ", `") + hint + "`";
  }
  if (listed.empty()) return {};
  return "\n[prior-experience] In earlier attempts at this task class these commands completed green (THIS "
         "workspace "
         "may differ - check its docs/README for the local equivalent): " +
         listed;
}

}  // namespace sivo::operator_
