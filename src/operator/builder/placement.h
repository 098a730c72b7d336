// Where new code belongs in a repository's file, and the checks of a one-symbol edit against it.
// The plan reads the file, a few of its neighbours of the same language and the task, and tells
// the repository's naming styles, the name the new symbol should carry in that style, the error
// idiom and the symbols it belongs next to (the file's own, else those of the sibling the task's
// words name); it reads no file itself and calls no model. The brief is the plan as a few prompt
// lines. The checks hold each answer to the plan: the expected name defined (built from a fixed
// template for a few known helper shapes when the model missed it), the behaviour a known task
// shape asks of its helper (the helper rebuilt where it has a fixed shape), the file's header
// comment kept, and no unrelated churn (many added lines, existing top-level symbols deleted or
// duplicated).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"

namespace sivo::operator_::builder {

enum class SourceLanguage { python, rust, javascript, go, other };
SourceLanguage source_language_of_path(std::string_view path);

// 0 snake_case, 1 camelCase, 2 PascalCase, 3 SCREAMING_SNAKE, 4 none / not settled.
enum NamingStyle : int { kSnake = 0, kCamel = 1, kPascal = 2, kScreaming = 3, kNoStyle = 4 };
NamingStyle classify_naming_style(std::string_view name);
std::string_view naming_style_name(NamingStyle style);
// The lower-cased words of an identifier: split at "_" and before an upper-case letter that
// follows a lower-case letter or digit.
std::vector<std::string> identifier_parts(std::string_view name);
// The parts joined in the style.
std::string compose_name(const std::vector<std::string>& parts, NamingStyle style);

struct SourceSymbol {
  std::string name;
  int line = 0;  // 1-based
  bool is_type = false;
};
// The top-level definitions of a source text in its language (functions, classes and types,
// upper-case constants).
std::vector<SourceSymbol> top_level_symbols(std::string_view text, SourceLanguage language);

struct RepoPlacementPlan {
  std::optional<std::string> expected_symbol;
  std::optional<std::pair<std::string, std::string>> error_style;  // label, example
  std::vector<std::pair<std::string, int>> nearby_symbols;
  std::optional<std::string> placement_file;
  SourceLanguage language = SourceLanguage::other;
  NamingStyle function_style = kNoStyle;
  NamingStyle type_style = kNoStyle;
};

using SiblingFile = std::pair<std::string, std::string>;  // file name, text

// None when no language can be told from the file and its siblings.
std::optional<RepoPlacementPlan> plan_repo_placement(std::string_view file_name, std::string_view text,
                                                     const std::vector<SiblingFile>& siblings,
                                                     std::string_view task);
// The brief, at most 1200 bytes; none when it would hold only its header.
std::optional<std::string> render_placement_brief(const RepoPlacementPlan& plan);

// The engine is on only when SIVO_REPO_PLACEMENT_ENGINE is exactly "1".
bool repo_placement_engine_on(const Env& env);

struct PlacementSetup {
  std::optional<std::string> expected_symbol;
  std::optional<std::string> brief;
  size_t siblings = 0;
};
// The siblings of the file (at most 8 of its folder with its extension, none over 200,000 bytes,
// no links or folders) read, the plan made and rendered.
PlacementSetup repo_placement_setup(const std::filesystem::path& path, std::string_view file_name,
                                    std::string_view baseline, std::string_view instruction);

// The complete new text for a few known one-symbol shapes, built without the model from `text`.
std::optional<std::string> deterministic_symbol_addition(std::string_view path, std::string_view task,
                                                         std::string_view text, std::string_view symbol);

// A checked answer: the failure fed back to the model, or the (possibly repaired) candidate.
struct PlacementCheck {
  std::optional<std::string> failure;
  std::string candidate;
};
PlacementCheck run_placement_checks(std::string_view path, std::string_view instruction,
                                    std::string_view baseline, std::string candidate,
                                    const std::optional<std::string>& expected,
                                    const std::function<void(std::string)>& notice);

}  // namespace sivo::operator_::builder
