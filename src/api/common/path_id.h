// The conversation id of a route's "{id}" path segment: a signed 64-bit integer, or the 400
// plain-text refusal that every conversation route gives before its handler runs.
#pragma once

#include <cstdint>
#include <variant>

#include "http/message.h"

namespace sivo::api::common {

// The id, or the refusal to answer as it stands.
std::variant<int64_t, http::Response> conversation_path_id(const http::Request& request);

}  // namespace sivo::api::common
