#include "operator/tools/local_api.h"

#include "core/json.h"
#include "core/node_api.h"

namespace sivo::operator_ {

LocalAnswer call_local_api(const LocalApi& api, const char* method, const std::string& path,
                           const std::optional<nlohmann::json>& body, std::chrono::seconds limit,
                           bool with_authorization) {
  NodeApiCall call{.method = method, .path = path, .limit = limit};
  if (with_authorization && !api.authorization.empty())
    call.headers.emplace_back("Authorization", api.authorization);
  if (body) {
    call.headers.emplace_back("Content-Type", "application/json");
    call.body = dump_json(*body);
  }
  HttpRequest request = node_api_request(api.port, std::move(call));
  request.cancel = api.cancel;
  LocalAnswer answer;
  auto fetched = api.http.fetch(std::move(request));
  if (!fetched) {
    answer.transport_error = fetched.error().message;
    return answer;
  }
  answer.status = fetched->head.status;
  answer.body = std::move(fetched->body);
  return answer;
}

}  // namespace sivo::operator_
