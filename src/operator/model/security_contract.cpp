#include "operator/model/security_contract.h"

#include <string>

#include "operator/pipeline_steps/prompt_blocks.h"

namespace sivo::operator_ {

// The one text, kept by the operator's prompt blocks.
std::string_view security_contract_text() {
  static const std::string text = pipeline_steps::security_contract_text();
  return text;
}

}  // namespace sivo::operator_
