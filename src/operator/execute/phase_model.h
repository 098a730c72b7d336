// The run's model as the execute phase and its planners reach it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"

namespace sivo::operator_::execute {

// One model call with an OpenAI-wire body (messages, tools): the provider's reply whose "message"
// holds the content and any "tool_calls", or the failure text. The plain answer: no model
// (`has_call_model` false), and a call fails.
class PhaseModel {
 public:
  virtual ~PhaseModel() = default;
  virtual bool has_call_model() const;
  virtual boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body);
};

}  // namespace sivo::operator_::execute
