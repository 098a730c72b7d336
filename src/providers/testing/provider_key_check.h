// Test helper: the credential check of the provider services, for the stand-ins that play them.
// A stand-in asks it first; a request without the exact key is refused the way the real service
// refuses it, so a call that sends the wrong key (or a sealed one) fails in tests as it would live.
#pragma once

#include <string>
#include <string_view>

#include "core/testing/stub_http_server.h"

namespace sivo::testing {

// True when `request` carries `key` where a provider of `kind` reads it ("openai-compat": the
// bearer token, "anthropic": x-api-key, "google": x-goog-api-key). Otherwise the service's refusal
// has been sent: 401 with OpenAI's or Anthropic's error body, 400 with Google's "API key not
// valid" body, and false comes back.
inline bool provider_key_accepted(const StubRequest& request, StubConnection& c, std::string_view kind,
                                  std::string_view key) {
  const std::string want(key);
  if (kind == "anthropic") {
    if (request.header("x-api-key") == want) return true;
    c.send_response(401, "application/json",
                    R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})");
    return false;
  }
  if (kind == "google") {
    if (request.header("x-goog-api-key") == want) return true;
    c.send_response(400, "application/json",
                    R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.",)"
                    R"("status":"INVALID_ARGUMENT"}})");
    return false;
  }
  if (request.header("authorization") == "Bearer " + want) return true;
  c.send_response(401, "application/json",
                  R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error",)"
                  R"("param":null,"code":"invalid_api_key"}})");
  return false;
}

}  // namespace sivo::testing
