#include "api/common/path_id.h"

#include <string>

#include "http/query_params.h"

namespace sivo::api::common {

std::variant<int64_t, http::Response> conversation_path_id(const http::Request& request) {
  const std::string raw(request.param("id").value_or(""));
  if (auto id = http::parse_int64(raw)) return *id;
  return http::Response::text(400, "Invalid URL: Cannot parse `" + raw + "` to a `i64`");
}

}  // namespace sivo::api::common
