#include "operator/kernel/expected_output.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace sivo::operator_::kernel {

std::string quoted_phrase(std::string_view phrase) {
  return nlohmann::json(std::string(phrase)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

OutputAssertion assert_program_output(std::string_view path, std::string_view phrase,
                                      std::string_view output) {
  if (output.find(phrase) != std::string_view::npos)
    return {true,
            "[run_assert] " + std::string(path) + ": printed " + quoted_phrase(phrase) + " as required\n"};
  return {false, "[run_assert] " + std::string(path) + ": FAILED - task expects " + quoted_phrase(phrase) +
                     " in stdout, got: " + text::utf8_prefix_chars(output, 200) + "\n"};
}

}  // namespace sivo::operator_::kernel
