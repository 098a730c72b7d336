// The node's own HTTP API as the operator's tools reach it: 127.0.0.1 at the bound port, the run
// account's operator bearer, no proxy, a time limit per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/http_client.h"

namespace sivo::operator_ {

struct LocalApi {
  HttpClient& http;
  uint16_t port = 0;
  std::string authorization;  // the "Authorization" value ("Bearer ..."); empty: none sent
  std::shared_ptr<CancelToken> cancel;  // none: the call runs to its answer or its time limit
};

struct LocalAnswer {
  std::optional<std::string> transport_error;  // no answer arrived
  int status = 0;
  std::string body;
  bool ok() const { return !transport_error && status >= 200 && status <= 299; }
};

// One request to `path` ("/api/..."); a JSON body is sent with its content type. Blocking.
LocalAnswer call_local_api(const LocalApi& api, const char* method, const std::string& path,
                           const std::optional<nlohmann::json>& body, std::chrono::seconds limit,
                           bool with_authorization = true);

}  // namespace sivo::operator_
