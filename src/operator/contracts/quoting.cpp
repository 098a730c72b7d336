#include "operator/contracts/quoting.h"

#include "core/code_literal.h"

namespace sivo::operator_::contracts {

std::string python_single_quoted(std::string_view text) { return text::code_string_literal(text, '\''); }

}  // namespace sivo::operator_::contracts
