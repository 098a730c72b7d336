#include "operator/builder/bundles/node_bundle_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "operator/builder/bundles/node_entry_checks.h"
#include "operator/builder/bundles/node_package_checks.h"
#include "operator/text/request/words.h"
#include "operator/verify/script_syntax.h"

namespace sivo::operator_::bundles {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kEntryNames[] = {"server.js", "server.mjs", "server.cjs", "app.js",   "app.mjs",
                                            "app.cjs",   "main.js",    "main.mjs",   "main.cjs", "index.js",
                                            "index.mjs", "index.cjs"};
constexpr size_t kSyntaxReportChars = 700;

std::string file_name(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name.empty() ? path : name;
}

std::string lower_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return text::ascii_lower(ext);
}

bool is_script(const std::string& path) {
  const std::string ext = lower_extension(path);
  return ext == "js" || ext == "mjs" || ext == "cjs";
}

bool is_entry_name(std::string_view lower_name) { return std::ranges::find(kEntryNames, lower_name) != std::end(kEntryNames); }

std::optional<std::string> syntax_defect(const std::string& target, std::string_view name, std::string_view source,
                                         const Env& env) {
  auto failed = [&](std::string_view report) {
    return fmt::format("JavaScript syntax validation failed for {}: {}", name,
                       text::utf8_prefix_chars(text::trim(report), kSyntaxReportChars));
  };
  const std::optional<fs::path> node = find_program("node", env);
  if (!node) {
    if (auto error = verify::first_script_syntax_error(source, name))
      return failed(fmt::format("line {}: {}", error->line, error->message));
    return std::nullopt;
  }
  // node only parses the file here: nothing of it runs.
  ProcessSpec spec{.program = *node, .args = {"--check", target}, .allow_listed_env = true};
  spec.time_limit = std::chrono::seconds(30);
  auto ran = run_process(spec);
  if (!ran) return failed(ran.error().message);
  if (ran->timed_out) return failed("node --check timed out");
  if (ran->exit_code != 0) return failed(ran->err.empty() ? ran->out : ran->err);
  return std::nullopt;
}

std::optional<std::string> json_defect(std::string_view task, const std::vector<std::string>& deliverables,
                                       std::string_view lower_name, std::string_view text) {
  Result<json> parsed = parse_json(text);
  if (!parsed) return fmt::format("{} is not valid JSON: {}", lower_name, parsed.error().message);
  if (lower_name != "package.json") return std::nullopt;
  return node_package_json_defect(task, *parsed, deliverables);
}

}  // namespace

std::optional<std::string> validate_node_bundle_file(std::string_view task, const std::vector<std::string>& deliverables,
                                                     const std::string& target, const Env& env) {
  const std::string name = file_name(target);
  const std::string lower_name = text::ascii_lower(name);
  const std::string ext = lower_extension(target);
  if (ext != "json" && !is_script(target)) return "unsupported Node bundle file type: " + lower_name;
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) return fmt::format("could not read {}: {}", lower_name, "No such file or directory");
  std::ifstream in(target, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (!in && !in.eof()) return fmt::format("could not read {}: the read did not complete", lower_name);
  if (ext == "json") return json_defect(task, deliverables, lower_name, text);
  if (is_entry_name(lower_name)) {
    if (auto port = node_entry_port_defect(task, name, text)) return port;
    if (auto modules = node_entry_module_defect(task, deliverables, target, name, text)) return modules;
  }
  return syntax_defect(target, lower_name, text, env);
}

}  // namespace sivo::operator_::bundles
