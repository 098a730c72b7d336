// A route's JSON answer: the document as the one serializer writes it, status 200 unless given.
#pragma once

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "http/message.h"

namespace sivo::api::common {

inline http::Response json_answer(int status, const nlohmann::json& body) {
  return http::Response::json(status, dump_json(body));
}
inline http::Response json_answer(const nlohmann::json& body) { return json_answer(200, body); }

}  // namespace sivo::api::common
