// Text edits and readings the single-file fix loop applies after the model added one symbol to a
// file: the Python `__all__` list and the JavaScript `module.exports` object (is the name there,
// the text with it added), the full block of a named symbol, moving a block in front of a line,
// and whether the new symbol landed in a "legacy" section. The rest of the file stays byte for
// byte, its final line break kept or missing as before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/code_checks/code_lines.h"

namespace sivo::operator_::code_checks {

bool is_in_all_list(std::string_view text, std::string_view name);
std::optional<std::string> add_to_all_list(std::string_view text, std::string_view name);
bool is_in_module_exports(std::string_view text, std::string_view name);
std::optional<std::string> add_to_module_exports(std::string_view text, std::string_view name);
std::optional<std::string> symbol_block(std::string_view text, SourceLanguage language,
                                        std::string_view name);
std::optional<std::string> insert_block_before_line(std::string_view text, uint64_t line,
                                                    std::string_view block);
bool placed_in_legacy_section(std::string_view old_text, std::string_view new_text, SourceLanguage language,
                              uint64_t new_symbol_line);

std::vector<CodeSymbol> symbols_with_first_part(const std::vector<CodeSymbol>& symbols,
                                                std::string_view word);
std::vector<CodeSymbol> symbols_with_area_part(const std::vector<CodeSymbol>& symbols);
std::vector<CodeSymbol> symbols_sharing_parts(const std::vector<CodeSymbol>& symbols,
                                              const std::vector<std::string>& words);

}  // namespace sivo::operator_::code_checks
