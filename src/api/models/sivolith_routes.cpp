#include "api/models/sivolith_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/route_access.h"
#include "api/models/off_io.h"
#include "api/models/setup_recommendation.h"
#include "api/models/sivolith_registry.h"
#include "core/json.h"
#include "http/query_params.h"

namespace sivo::api::models {

using nlohmann::json;

boost::asio::awaitable<http::Response> get_sivolith_device_defaults(http::Request& request,
                                                                    const ModelsDeps& deps) {
  if (auto refusal = common::local_host_or_auth(deps.keys, request))
    co_return http::Response::json(200, dump_json(*refusal));
  const http::QueryParams q(request.query);
  const std::string word = q.get("device_class").value_or(q.get("class").value_or("phone"));
  FindModelFile find = model_file_finder(deps);
  auto build = [word, find] { return build_sivolith_device_default(word, find); };
  const json answer = co_await off_io(deps.lanes.blocking_pool, build, json::object());
  co_return http::Response::json(200, dump_json(answer));
}

boost::asio::awaitable<http::Response> get_sivolith_candidates(http::Request& request,
                                                               const ModelsDeps& deps) {
  if (auto refusal = common::local_host_or_auth(deps.keys, request))
    co_return http::Response::json(200, dump_json(*refusal));
  const http::QueryParams q(request.query);
  const std::string flag = q.get("include_checksums").value_or(q.get("checksums").value_or(""));
  const bool checksums = flag == "1" || flag == "true" || flag == "yes" || flag == "full";
  FindModelFile find = model_file_finder(deps);
  // Hashing seed files of gigabytes is long blocking work.
  auto build = [checksums, find] { return sivolith_candidate_status(checksums, find); };
  const json answer = co_await off_io(deps.lanes.blocking_pool, build, json::object());
  co_return http::Response::json(200, dump_json(answer));
}

}  // namespace sivo::api::models
