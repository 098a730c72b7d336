#include "server/auth/local_key.h"

#include "core/text.h"
#include "server/auth/crypto_kit.h"
#include "server/client_address.h"

namespace sivo::server::auth {

bool carries_local_key(const http::Headers& headers, std::string_view local_key) {
  if (local_key.empty()) return false;
  const auto value = headers.get(kLocalKeyHeader);
  return value && constant_time_equals(text::trim(*value), local_key);
}

bool is_local_owner_request(const http::Request& request, std::string_view local_key) {
  // The key is one header lookup; the forwarding checks read a score of headers, so they come
  // second and only for a request that carries the key.
  return carries_local_key(request.headers, local_key) &&
         is_local_unforwarded_request(request.peer, request.headers);
}

}  // namespace sivo::server::auth
