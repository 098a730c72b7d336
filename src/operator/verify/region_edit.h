// Region edits of a page: where in the page a verifier's failure most likely lives (a top-level
// declaration around an anchor, or a window of lines), and how a model's answer for one such
// region is read (a region JSON object, else one SEARCH/REPLACE block) and spliced back, refusing
// placeholder text and a page that changed since the region was cut.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sivo::operator_::verify {

struct FailureRegion {
  std::string path;
  std::string label;  // "failure-window", "gameplay-terminal", "symbol-<name>", ...
  std::string text;   // the page's bytes [start, end)
  std::string message;
  size_t start = 0, end = 0;
  size_t start_line = 1, end_line = 1;
};

// 1 plus the newlines in the first min(offset, size) bytes.
size_t line_number_at_offset(std::string_view text, size_t offset);
// The byte range from the start of line `line - n` (line 1 at least) to the start of line
// `line + n` (the end of the text when it has fewer lines).
std::pair<size_t, size_t> line_window(std::string_view text, size_t line, size_t n);
// The byte range of the top-level declaration (function, class, const, let or var at the start of
// a line, its braces matched) that holds `offset`; none when no such declaration holds it.
std::optional<std::pair<size_t, size_t>> top_level_declaration_at(std::string_view text, size_t offset);
// A region over [start, end) of `text` with its lines; none when the range is outside the text
// or splits a UTF-8 character.
std::optional<FailureRegion> make_region(std::string_view text, std::string_view path, std::string label,
                                         size_t start, size_t end, std::string_view message);

// A failure that came from driving the game or its controls.
bool is_gameplay_failure_message(std::string_view failure);
// The name a script error is about ("foo is not defined", "x.bar is not a function",
// "reading 'baz'").
std::optional<std::string> symbol_from_error_message(std::string_view failure);
// The first "line N" / ":N:" of a failure text.
std::optional<size_t> line_number_from_message(std::string_view failure);
// Where the failure most likely lives in the page.
FailureRegion locate_failure_region(std::string_view source, std::string_view path, std::string_view failure);

// The replacement of a whole region read from a model's answer.
struct RegionEdit {
  std::string replacement;
};

// Refuses a placeholder in place of code: the error names the fragment found.
std::optional<std::string> reject_placeholder_text(std::string_view label, std::string_view text);
// The first JSON value in a model's answer: the whole text, a fenced block, the outermost {...}
// or [...].
std::variant<nlohmann::json, std::string> extract_edit_json(std::string_view output);
// A region JSON answer ({"line_start", "line_end", "replacement"}) for `region`.
std::variant<RegionEdit, std::string> parse_region_repair(std::string_view output,
                                                          const FailureRegion& region);
// The region JSON answer, else (only when the answer holds no JSON at all) one SEARCH/REPLACE
// block applied inside the region, exactly and then ignoring each line's surrounding white space.
std::variant<RegionEdit, std::string> apply_search_replace_edit(std::string_view output,
                                                                const FailureRegion& region);

struct StaleRegionCandidate {
  size_t offset = 0;
  size_t line = 1;
  std::string snippet;
};
struct RegionEditFailure {
  std::string message;
  std::vector<StaleRegionCandidate> candidates;  // where the region's text went, at most 6
};
// The page with the region replaced; refused when the range is outside the page, splits a
// character, or no longer holds the region's text.
std::variant<std::string, RegionEditFailure> validate_repair_region(std::string_view current,
                                                                    const FailureRegion& region,
                                                                    std::string_view replacement);

// Where a missing behaviour contract is inserted: in front of the page's last "</script>", with
// the 80 lines either side of it shown to the model.
struct InsertionAnchor {
  std::string path;
  std::string label = "behavior-contract-insert";
  std::string text = "</script>";
  std::string context;
  std::string message;
  size_t start = 0, end = 0;
  size_t line = 1;
  bool insert_before = true;
};
std::optional<InsertionAnchor> select_contract_insertion_anchor(std::string_view text, std::string_view path,
                                                                std::string_view problem);
// The block to insert, read from a model's JSON answer ("insertion", else "contract", else "code").
struct ContractInsertion {
  std::string insertion;
};
std::variant<ContractInsertion, std::string> parse_contract_insertion(std::string_view output);
// The page with the block inserted at the anchor (the anchor's own text stays); refused like a
// region edit when the anchor's bytes are no longer where they were cut.
std::variant<std::string, RegionEditFailure> apply_contract_insertion(std::string_view current,
                                                                      const InsertionAnchor& anchor,
                                                                      std::string_view insertion);

// The read-only context of a region prompt: the declarations outside the region of the names the
// region (and `extra`) use, at most `limit` of them.
struct ReferencedDeclaration {
  std::string name;
  size_t start = 0, end = 0;
};
std::vector<ReferencedDeclaration> collect_referenced_declarations(std::string_view text,
                                                                   const FailureRegion& region,
                                                                   std::string_view extra, size_t limit);
std::string collect_region_symbol_context(std::string_view text, const FailureRegion& region,
                                          std::string_view extra);
// The region of the targeted repair's attempt `attempt` (from 1): where the failure lives, widened
// over the definitions it refers to when the failure names a symbol, or from the second attempt
// on for a gameplay failure (a gameplay region then takes the behaviour contract block too); a
// widening of 321 lines or more is not made.
FailureRegion select_targeted_repair_region(std::string_view source, std::string_view path,
                                            std::string_view failure, uint32_t attempt);
std::optional<FailureRegion> widen_region_with_definitions(std::string_view source, std::string_view path,
                                                           std::string_view failure,
                                                           const FailureRegion& base);
// The answer format appended to a region prompt.
std::string format_region_repair_instructions(const FailureRegion& region);

}  // namespace sivo::operator_::verify
