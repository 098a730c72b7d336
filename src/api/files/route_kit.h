// What the files family's handlers share: the names they write with, the JSON answer, the path rule
// and host choices of the node, and running a handler's file work on the blocking pool (with its
// JSON body read first, or from the query alone).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <variant>

#include "api/common/json_body.h"
#include "api/files/files_deps.h"
#include "core/json.h"
#include "files/paths/path_rule.h"
#include "files/remote/file_host.h"
#include "server/blocking_work.h"

namespace sivo::api::files {

namespace fs = std::filesystem;
namespace sf = sivo::files;
using nlohmann::json;
using Awaitable = boost::asio::awaitable<http::Response>;

inline http::Response answer(const nlohmann::json& body, int status = 200) {
  return http::Response::json(status, dump_json(body));
}

inline sivo::files::PathRule rule_of(const FilesDeps& deps) {
  return sivo::files::PathRule{deps.env, deps.data_dir};
}

// The rule for one request: a paired device's reads find no root in the shared temporary folders,
// where any user or program of this machine may have left files.
inline sivo::files::PathRule rule_of(const FilesDeps& deps, const http::Request& request) {
  sivo::files::PathRule rule = rule_of(deps);
  rule.shared_temporary_roots = request.context.paired_device.empty();
  return rule;
}

// This device, the account's paired devices and the saved machines (blocking).
inline sivo::files::HostChoices host_choices(const FilesDeps& deps, int64_t account) {
  return {
      deps.device_id, deps.device_name,
      deps.peers_of ? deps.peers_of(account) : std::vector<mesh::PairedPeer>{},
      deps.db ? sivo::files::load_file_machines(*deps.db) : std::vector<sivo::files::FileMachineConfig>{}};
}

// Where a request names a host: a paired device reads this device's own files alone, never a
// saved file machine or another device through this one.
inline Result<sivo::files::FileHost> request_host(const FilesDeps& deps, const http::Request& request,
                                                  std::string_view host) {
  auto resolved = sivo::files::resolve_file_host(host, host_choices(deps, request.context.account_id));
  if (resolved && !request.context.paired_device.empty() &&
      !std::holds_alternative<sivo::files::LocalHost>(*resolved))
    return fail("a paired device reads only this device's own files");
  return resolved;
}

using QueryServe = http::Response (*)(const http::Request&, const FilesDeps&);
using BodyServe = http::Response (*)(const nlohmann::json&, const http::Request&, const FilesDeps&);

// `Serve` on the blocking pool.
template <QueryServe Serve>
boost::asio::awaitable<http::Response> on_pool(http::Request& request, const FilesDeps& deps) {
  auto work = [&request, &deps] { return Serve(request, deps); };
  co_return co_await server::run_blocking_work(*deps.blocking_pool, work);
}

// The JSON body (refused as the common reader refuses it), then `Serve` on the blocking pool.
template <BodyServe Serve>
boost::asio::awaitable<http::Response> on_pool_with_body(http::Request& request, const FilesDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  const nlohmann::json body = std::move(std::get<nlohmann::json>(parsed));
  auto work = [&body, &request, &deps] { return Serve(body, request, deps); };
  co_return co_await server::run_blocking_work(*deps.blocking_pool, work);
}

}  // namespace sivo::api::files
