// Duplicate top-level declarations in a page's inline scripts: a second `function update`, `class
// Player` or `let score` at brace depth 0 stops the page with "has already been declared", often
// after a repair appended a copy. A small scanner (strings, template text and comments skipped,
// no parsing) finds them; the first declaration in the document is kept and later ones removed.
// The deterministic rewrite takes a removal only when every script that parsed still parses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::operator_::verify {

// A non-empty ASCII identifier (letters, digits, "$", "_"; not starting with a digit).
bool is_plain_identifier(std::string_view name);

// The byte ranges [start, end) of the page covering every top-level declaration of `name` after
// its first one in the document (functions, classes, and variable statements naming it).
std::vector<std::pair<size_t, size_t>> duplicate_declaration_ranges(std::string_view page,
                                                                    std::string_view name);

// The page with every later declaration of each name declared twice at top level removed; the
// page unchanged when no name is.
std::string remove_duplicate_declarations(std::string_view page);

// The page with every later top-level declaration of `name` removed.
std::string remove_named_duplicate_declaration(std::string_view page, std::string_view name);

// The name a redeclaration error is about: quoted after "Identifier", else the word just before
// "has already been declared"; none when neither gives a plain identifier.
std::optional<std::string> redeclared_name(std::string_view failure);

}  // namespace sivo::operator_::verify
