#include "operator/tools/local_api.h"

#include "core/json.h"

namespace sivo::operator_ {

LocalAnswer call_local_api(const LocalApi& api, const char* method, const std::string& path,
                           const std::optional<nlohmann::json>& body, std::chrono::seconds limit,
                           bool with_authorization) {
  HttpRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(api.port) + path;
  request.no_proxy = true;
  request.total_timeout = limit;
  request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  if (with_authorization && !api.authorization.empty())
    request.headers.emplace_back("Authorization", api.authorization);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = dump_json(*body);
  }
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
