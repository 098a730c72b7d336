// Direct generation for recognised coding tasks: the local chat lane is asked with the client's
// generation parameters, a full-program answer that does not look like a bare program gets one
// repair call, and code that does not compile gets one more; the route shapes what comes back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "api/chat/chat_route_services.h"
#include "api/chat/coding_task_adapter.h"
#include "core/result.h"

namespace sivo::api::chat {

// The model's answer as written and the model it was asked under.
struct CodingAnswer {
  std::string text;
  std::string model;
};

// Copies the client's generation parameters into a lane request body (max_tokens from max_tokens
// or max_completion_tokens, 4096 when neither; the sampling options that are present) and turns
// streaming off. A body that is not an object is returned as it is.
nlohmann::json copy_generation_params(const nlohmann::json& client_request, nlohmann::json body);

// Whether a full-program answer looks like a bare program the judge can run.
bool coding_answer_is_acceptable(std::string_view answer, std::string_view user_text);

// The model the lane is asked under: the request's trimmed model (a local engine prefix dropped),
// the active model when blank; a failure for a model of another provider.
Result<std::string> choose_coding_model(std::string_view requested, std::string_view active_model);

// The answer of the local chat lane, with the repairs; or the failure text when the model names
// another provider or the first answer failed.
boost::asio::awaitable<Result<CodingAnswer>> answer_coding_task_directly(
    server::AppState& state, const ChatRouteServices& services, const nlohmann::json& prepared_messages,
    const nlohmann::json& request_body, CodingTaskKind kind, std::string_view user_text);

}  // namespace sivo::api::chat
