#include "operator/kernel/code_verify.h"

#include <algorithm>

#include "core/text.h"
#include "operator/code_checks/file_readers.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;

namespace {

bool is_python(std::string_view path) { return text::ascii_lower(path).ends_with(".py"); }

// The last `n` bytes of `text`, moved forward to a character boundary.
std::string tail_chars(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t from = text.size() - n;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return std::string(text.substr(from));
}

}  // namespace

std::vector<std::string> completion_code_files(const std::vector<std::string>& touched) {
  std::vector<std::string> out;
  for (const auto& path : touched) {
    const std::string lowered = text::ascii_lower(path);
    const bool code = lowered.ends_with(".py") || lowered.ends_with(".js") || lowered.ends_with(".mjs") ||
                      lowered.ends_with(".cjs") || lowered.ends_with(".jsx");
    if (code && std::ranges::find(out, path) == out.end()) out.push_back(path);
  }
  return out;
}

bool is_code_test_file(std::string_view path) {
  const std::string name = code_checks::file_name_lowered(path);
  return name.starts_with("test_") || name.ends_with("_test.py");
}

CompletionCodeCheck choose_completion_code_check(const std::vector<std::string>& files) {
  CompletionCodeCheck check;
  const bool any_test = std::ranges::any_of(files, [](const std::string& f) { return is_code_test_file(f); });
  for (const auto& f : files)
    if (is_python(f)) check.python_files.push_back(f);
  if (!check.python_files.empty() && !any_test) {
    check.python = true;
    return check;
  }
  const std::string& first = check.python_files.empty() ? files.front() : check.python_files.front();
  check.harness_folder = fs::path(first).parent_path();
  check.python_files.clear();
  return check;
}

std::string code_files_stamp(const std::vector<std::string>& files) {
  std::string stamp;
  for (const auto& file : files) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    const auto size_text = ec ? std::string("-") : std::to_string(size);
    const auto time = fs::last_write_time(file, ec);
    const auto time_text = ec ? std::string("-") : std::to_string(time.time_since_epoch().count());
    stamp += file + "|" + size_text + "|" + time_text + "\n";
  }
  return stamp;
}

std::string py_compile_log_line(std::string_view file, std::string_view report) {
  return "[py_compile] " + std::string(file) + ": " + std::string(text::trim(report)) + "\n";
}

bool py_compile_passed(std::string_view report) { return report.find("Syntax OK") != std::string_view::npos; }

std::optional<std::string> code_verify_failure(const CodeVerifyVerdict& verdict) {
  if (verdict.passed || verdict.output.find("[infra-unavailable]") != std::string::npos) return std::nullopt;
  return "code verification FAILED on the written file(s):\n" + tail_chars(verdict.output, 500);
}

std::string code_verify_refusal_text(std::string_view failure) {
  return "NOT DONE YET - " + std::string(failure) +
         "\nFix the failing file(s), then call task_complete again.";
}

}  // namespace sivo::operator_::kernel
