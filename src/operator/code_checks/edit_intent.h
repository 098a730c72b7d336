// Whether an edit delivered the function or class a request names for a file ("add a function
// called `parse_rate` to billing.py"): the request is read into intents (symbol, file, kind), and
// the edited file must define each symbol named for it. A text check without a parser: request
// words, line prefixes and identifier characters decide.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::code_checks {

enum class IntentKind { function, klass };

struct EditIntent {
  std::string symbol;
  std::string file;  // the last path component of the request's file word, as written
  IntentKind kind = IntentKind::function;
  bool operator==(const EditIntent&) const = default;
};

// The lines of a text outside triple-quoted docstring regions, raw.
std::vector<std::string_view> code_lines_outside_docstrings(std::string_view text);

// An ASCII letter or "_" first, then letters, digits or "_", two bytes at least.
bool is_intent_identifier(std::string_view text);

// The word before the symbol's first occurrence in the clause is a verb of calling or using
// ("calls", "uses", "imports" and their forms).
bool is_called_symbol(std::string_view clause, std::string_view symbol);

// The intents of a request, in clause order, each once.
std::vector<EditIntent> edit_intents(std::string_view request);

// The message for the first intent of this file (compared by name, ignoring ASCII case) that the
// file text does not define, when the added text brought in a definition line; nothing else.
std::optional<std::string> parse_edit_intent(std::string_view request, std::string_view path,
                                             std::string_view file_text, std::string_view added_text);

}  // namespace sivo::operator_::code_checks
