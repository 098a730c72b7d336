#include "operator/code_checks/script_checks.h"

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/text.h"
#include "operator/code_checks/ts_scan.h"
#include "operator/code_checks/ts_types.h"
#include "operator/verify/page_scripts.h"

namespace sivo::operator_::code_checks {
namespace fs = std::filesystem;

namespace {

std::string tagged(std::string_view tag, std::string_view rest) {
  return std::string(tag) + std::string(rest);
}

std::string javascript_report(const CodeCheckServices& services, std::string_view source,
                              std::string_view file_name) {
  if (!services.script_parser) {
    return tagged(kNodeCheckTag, " ERROR: could not run the syntax check: this node has no script parser");
  }
  const auto finding = services.script_parser(source, file_name, services.limits.script_parse);
  if (!finding) return tagged(kNodeCheckTag, " ✓ Syntax OK. Proceed.");
  return tagged(kNodeCheckTag, " ✗ SYNTAX ERROR — fix before proceeding:\n") +
         last_lines(describe_script_finding(*finding), 30) + "\nYou MUST fix the syntax error above.";
}

struct NamedImport {
  std::string imported;
  std::string local;
  std::string specifier;
};

// The named imports of a source ("import { a, b as c } from './m'"), in source order; default and
// namespace imports add nothing.
std::vector<NamedImport> named_imports(std::string_view text) {
  std::vector<NamedImport> out;
  for (const auto piece : ts::split_top_level_pieces(text, ";")) {
    if (!piece.starts_with("import ")) continue;
    const size_t from = piece.find(" from ");
    if (from == std::string_view::npos) continue;
    const std::string_view before = piece.substr(0, from);
    const size_t open = before.find('{');
    const size_t close = open == std::string_view::npos ? open : before.find('}', open);
    if (close == std::string_view::npos) continue;
    const std::string_view after = piece.substr(from + 6);
    const size_t quote_at = after.find_first_of("\"'");
    if (quote_at == std::string_view::npos) continue;
    const char quote = after[quote_at];
    std::optional<size_t> end;
    for (size_t i = quote_at + 1; i < after.size(); ++i) {
      if (after[i] == '\\') {
        ++i;
        continue;
      }
      if (after[i] == quote) {
        end = i;
        break;
      }
    }
    if (!end) continue;
    const std::string specifier(after.substr(quote_at + 1, *end - quote_at - 1));
    for (auto name : ts::split_top_level_pieces(before.substr(open + 1, close - open - 1), ",")) {
      name = ts::trim(name);
      if (name.starts_with("type ")) name = ts::trim(name.substr(5));
      if (name.empty()) continue;
      std::string_view imported = name, local = name;
      if (const size_t as = name.find(" as "); as != std::string_view::npos) {
        imported = ts::trim(name.substr(0, as));
        local = ts::trim(name.substr(as + 4));
      }
      if (ts::is_identifier(imported) && ts::is_identifier(local))
        out.push_back({std::string(imported), std::string(local), specifier});
    }
  }
  return out;
}

// The file's own shapes plus those it imports by name from sibling modules of its folder; an
// interface extending an imported one then gets the members of both.
ts::TypeTable type_table_with_imports(std::string_view text, const fs::path& path) {
  ts::TypeTable table = ts::build_type_table(text);
  for (const auto& import : named_imports(text)) {
    if (table.contains(import.local)) continue;
    if (!import.specifier.starts_with("./")) continue;
    const std::string rest = import.specifier.substr(2);
    if (rest.empty() || rest.find('/') != std::string::npos || rest.find('\\') != std::string::npos) continue;
    const fs::path joined = path.parent_path() / rest;
    std::vector<fs::path> candidates;
    if (joined.has_extension()) {
      candidates.push_back(joined);
    } else {
      for (const char* ext : {".ts", ".tsx", ".d.ts"}) candidates.push_back(joined.string() + ext);
    }
    for (const auto& candidate : candidates) {
      std::string error;
      const auto bytes = read_check_file(candidate, error);
      if (!bytes || !text::is_valid_utf8(*bytes)) continue;
      const ts::TypeTable theirs = ts::build_type_table(*bytes);
      const auto entry = theirs.find(import.imported);
      if (entry == theirs.end()) continue;
      table[import.local] = entry->second;
      break;
    }
  }
  ts::resolve_extending_interfaces(text, table);
  return table;
}

bool is_script_extension(std::string_view ext) {
  return ext == "jsx" || ext == "ts" || ext == "tsx" || ext == "mts" || ext == "cts" || ext == "js" ||
         ext == "mjs" || ext == "cjs";
}

}  // namespace

std::string describe_script_finding(const ScriptSyntaxFinding& finding) {
  std::string out = "line " + std::to_string(finding.line) + ": " + finding.message;
  const auto shown = text::trim(finding.line_text);
  if (!shown.empty())
    out += "\n" + std::to_string(finding.line) + " | " + text::utf8_prefix_chars(shown, 200);
  if (!finding.further.empty()) out += "\n" + finding.further;
  return out;
}

std::string run_javascript_syntax_check(const CodeCheckServices& services, const fs::path& path) {
  std::string error;
  const auto bytes = read_check_file(path, error);
  if (!bytes || !text::is_valid_utf8(*bytes)) {
    const std::string finding =
        "could not read " + path.string() + ": " + (bytes ? "stream did not contain valid UTF-8" : error);
    return tagged(kNodeCheckTag, " ✗ SYNTAX ERROR — fix before proceeding:\n") + finding +
           "\nYou MUST fix the syntax error above.";
  }
  return javascript_report(services, *bytes, path.filename().string());
}

std::string run_auto_script_syntax_check(const CodeCheckServices& services, const fs::path& path) {
  std::string error;
  auto bytes = read_check_file(path, error);
  if (!bytes) return tagged(kScriptCheckTag, " ERROR: could not read " + path.string() + ": " + error);
  if (!text::is_valid_utf8(*bytes)) {
    return tagged(kScriptCheckTag,
                  " ERROR: could not read " + path.string() + ": stream did not contain valid UTF-8");
  }
  if (!is_script_extension(lowered_extension(path))) {
    return tagged(kScriptCheckTag, " ERROR: unsupported TypeScript/JSX path " + path.string() +
                                       ": the parser knows no source type for this extension");
  }
  if (!services.script_parser) {
    return tagged(kScriptCheckTag, " ERROR: could not run the parser: this node has no script parser");
  }
  // The parse runs on a worker of its own and races the limit: a pathological file costs the
  // worker, never the caller. The worker owns its copies and finishes by itself.
  auto source = std::make_shared<const std::string>(std::move(*bytes));
  auto name = std::make_shared<const std::string>(path.filename().string());
  auto parser = services.script_parser;
  const auto limit = services.limits.script_parse;
  auto promise = std::make_shared<std::promise<std::optional<ScriptSyntaxFinding>>>();
  auto result = promise->get_future();
  try {
    std::thread([promise, source, name, parser, limit] {
      try {
        promise->set_value(parser(*source, *name, limit));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::exception& e) {
    return tagged(kScriptCheckTag, std::string(" ERROR: parser task failed: ") + e.what());
  }
  if (result.wait_for(limit) != std::future_status::ready) {
    return tagged(kScriptCheckTag, " TIMEOUT — the TypeScript/JSX parser did not finish in time.");
  }
  std::optional<ScriptSyntaxFinding> finding;
  try {
    finding = result.get();
  } catch (const std::exception& e) {
    return tagged(kScriptCheckTag, std::string(" ERROR: parser task failed: ") + e.what());
  } catch (...) {
    return tagged(kScriptCheckTag, " ERROR: parser task failed: unknown failure");
  }
  if (finding) {
    return tagged(kScriptCheckTag, " ✗ TS/JSX SYNTAX ERROR — fix before proceeding:\n") +
           std::string(text::trim(describe_script_finding(*finding))) +
           "\nYou MUST fix the TypeScript/JSX syntax error above.";
  }
  const ts::TypeTable table = type_table_with_imports(*source, path);
  if (const auto mismatch = ts::check_typescript_types(*source, table)) {
    return tagged(kScriptCheckTag, " ✗ TS/JSX TYPE MISMATCH — fix before proceeding:\n") + *mismatch +
           "\nYou MUST fix the TypeScript type mismatch above.";
  }
  return tagged(kScriptCheckTag, " ✓ TS/JSX syntax OK. Proceed.");
}

std::string run_auto_html_script_check(const CodeCheckServices& services, const fs::path& path) {
  std::string error;
  const auto bytes = read_check_file(path, error);
  if (!bytes) return tagged(kHtmlScriptCheckTag, " ERROR: could not read " + path.string() + ": " + error);
  const std::string& page = *bytes;
  std::vector<std::string_view> bodies;
  bool module = false;
  for (const auto& script : verify::read_page_scripts(page, verify::ScriptElements::inline_code)) {
    module = module || script.module;
    bodies.push_back(text::trim(script.body));
  }
  if (bodies.empty()) return tagged(kHtmlScriptCheckTag, " ✓ No inline JavaScript blocks to check. Proceed.");
  // The blocks are joined into one script, parsed in memory under the name a module or a classic
  // script would have on disk.
  std::string joined;
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (i > 0) joined += "\n;\n";
    joined += "// inline <script> block " + std::to_string(i + 1) + "\n" + std::string(bodies[i]) + "\n";
  }
  const std::string report = javascript_report(services, joined, module ? "inline.mjs" : "inline.js");
  if (output_reports_failure(report)) {
    return tagged(kHtmlScriptCheckTag, " ✗ INLINE SCRIPT SYNTAX ERROR in " + path.string() +
                                           " — fix before proceeding:\n" + report);
  }
  return tagged(kHtmlScriptCheckTag, " ✓ Inline JavaScript syntax OK across " +
                                         std::to_string(bodies.size()) + " block(s). Proceed.");
}

}  // namespace sivo::operator_::code_checks
