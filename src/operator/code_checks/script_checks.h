// The JavaScript, TypeScript/JSX and inline-HTML-script checks. The parse itself is the node's
// JavaScript/TypeScript parser, handed in through the services (`script_parser`); without one the
// checks report that they could not run. Blocking: call them from blocking work.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "operator/code_checks/check_report.h"

namespace sivo::operator_::code_checks {

inline constexpr std::string_view kNodeCheckTag = "[auto-node-check]";
inline constexpr std::string_view kScriptCheckTag = "[auto-ts-check]";
inline constexpr std::string_view kHtmlScriptCheckTag = "[auto-html-script-check]";

// A finding as the reports show it: "line N: message", then the line itself.
std::string describe_script_finding(const ScriptSyntaxFinding& finding);

// .js .mjs .cjs: "[auto-node-check]".
std::string run_javascript_syntax_check(const CodeCheckServices& services, const std::filesystem::path& path);
// .jsx .ts .tsx .mts .cts: "[auto-ts-check]", the parse raced against the script-parse limit.
std::string run_auto_script_syntax_check(const CodeCheckServices& services,
                                         const std::filesystem::path& path);
// The inline code of an HTML page (no src, no data block), checked as one script (a module when
// any block is one).
std::string run_auto_html_script_check(const CodeCheckServices& services, const std::filesystem::path& path);

}  // namespace sivo::operator_::code_checks
