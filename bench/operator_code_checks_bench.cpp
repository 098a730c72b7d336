// What the automatic code check adds to a write: for each checked language a 200-line file is
// written through the write tool's body, once without the check and once with it; p50 of the
// write alone, of the write with its check, and of the check's share. The outside tools (bash,
// python3, rustc) pay their start-up on every call; CSS, JSON, JavaScript and TypeScript (the
// node's script parser, then the type-mismatch reading for TypeScript) stay in process.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "operator/code_checks/auto_checks.h"
#include "operator/tools/file_tools.h"
#include "operator/verify/script_syntax.h"

namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

template <class F>
double p50_ms(int runs, F f) {
  std::vector<double> ms;
  f();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = BenchClock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::string lines_of(int count, const std::string& head, const std::string& line, const std::string& tail) {
  std::string text = head;
  for (int i = 0; i < count; ++i) {
    std::string one = line;
    for (size_t at = one.find("{n}"); at != std::string::npos; at = one.find("{n}")) {
      one.replace(at, 3, std::to_string(i));
    }
    text += one + "\n";
  }
  return text + tail;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/sivo_code_checks_bench_XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path project = root / "project";
  fs::create_directories(project);
  struct Language {
    const char* file;
    std::string text;
    int runs;
  };
  const std::vector<Language> languages = {
      {"style.css", lines_of(200, "", ".c{n} { color: red; margin: {n}px; display: flex }", ""), 200},
      {"data.json",
       lines_of(198, "{\"items\": [\n", "  {\"id\": {n}, \"name\": \"item {n}\"},", "  {}\n]}\n"), 200},
      {"run.sh", lines_of(200, "", "if [ -n \"$A{n}\" ]; then echo {n}; fi", ""), 30},
      {"tool.py", lines_of(200, "", "def f{n}(x):\n    return x + {n}", ""), 30},
      {"lone.rs", lines_of(200, "", "pub fn f{n}(x: u32) -> u32 { x + {n} }", ""), 10},
      {"app.js", lines_of(200, "", "function f{n}(x) { return x + {n}; }", ""), 100},
      {"app.ts",
       lines_of(196, "type Item = { id: number; name: string };\n",
                "export function f{n}(x: number): Item { return { id: x + {n}, name: 'n{n}' }; }",
                "const items: Item[] = [{ id: 1, name: 'a' }];\nconst port: number = 8080;\n"),
       100},
  };
  const sivo::ProcessEnv& env = sivo::ProcessEnv::instance();
  sivo::operator_::code_checks::CodeCheckServices services{env};
  services.temp_dir = root;
  // The node's one script parser, as the executor hands it to the checks.
  services.script_parser =
      [](std::string_view source, std::string_view file_name,
         std::chrono::milliseconds limit) -> std::optional<sivo::operator_::code_checks::ScriptSyntaxFinding> {
    const auto micros =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    auto error = sivo::operator_::verify::first_script_syntax_error(source, file_name, micros);
    if (!error) return std::nullopt;
    return sivo::operator_::code_checks::ScriptSyntaxFinding{std::move(error->message), error->line,
                                                        std::move(error->line_text)};
  };
  const sivo::operator_::FileToolScope scope{project, root / "data", "write the files", ""};
  std::printf("%-12s %14s %18s %14s\n", "file", "write p50 ms", "write+check p50 ms", "check p50 ms");
  for (const auto& language : languages) {
    const nlohmann::json args = {{"path", (project / language.file).string()}, {"content", language.text}};
    const sivo::operator_::FileToolCall plain{args, scope, nullptr};
    const sivo::operator_::FileToolCall checked{args, scope, nullptr, &services};
    std::string last;
    const double write_only = p50_ms(language.runs, [&] { last = sivo::operator_::run_write_file(plain); });
    const double with_check = p50_ms(language.runs, [&] { last = sivo::operator_::run_write_file(checked); });
    const double check_only = p50_ms(language.runs, [&] {
      (void)sivo::operator_::code_checks::run_auto_code_checks(services, project / language.file);
    });
    std::printf("%-12s %14.3f %18.3f %14.3f   %s\n", language.file, write_only, with_check, check_only,
                last.find("[syntax OK") != std::string::npos ? "passes" : last.c_str());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
