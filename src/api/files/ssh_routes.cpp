#include "api/files/ssh_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/json_answer.h"
#include "api/common/route_deps.h"
#include "api/common/route_rows.h"
#include "core/json.h"
#include "core/text.h"
#include "files/remote/ssh_browse.h"
#include "http/query_params.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

namespace sf = sivo::files;
using nlohmann::json;

sf::SshKeys keys_of(const FilesDeps& deps, int64_t account) {
  return sf::ssh_keys_in(deps.data_dir / "ssh", account);
}

http::Response browse(const http::Request& request, const FilesDeps& deps) {
  const http::QueryParams query(request.query);
  std::string host(text::trim(query.get("host").value_or("")));
  if (host.empty()) return common::json_answer({{"detail", "host is required"}});
  sf::SshTarget target;
  // A host may carry its port ("name:2222"); a bare IPv6 address keeps its colons.
  if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    const auto port = http::parse_int64(host.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535)
      return common::json_answer({{"detail", "Invalid SSH browse parameter"}});
    target.port = static_cast<uint16_t>(*port);
    host = host.substr(0, colon);
  }
  target.host = host;
  target.user = query.get("user").value_or(deps.ssh_user);
  target.path = query.get("path").value_or("/home");
  if (!sf::is_safe_remote_arg(target.host) || !sf::is_safe_remote_arg(target.user) ||
      target.user.find('@') != std::string::npos || target.path.find('\0') != std::string::npos ||
      target.path.find("..") != std::string::npos)
    return common::json_answer({{"detail", "Invalid SSH browse parameter"}});
  auto listed = sf::ssh_list_folder(target, keys_of(deps, request.context.account_id), deps.ssh_limit);
  if (!listed) return common::json_answer({{"detail", listed.error().message}});
  return common::json_answer(*listed);
}

boost::asio::awaitable<http::Response> get_browse(http::Request& request, const FilesDeps& deps) {
  co_return co_await server::run_blocking_work(*deps.blocking_pool, [&] { return browse(request, deps); });
}

boost::asio::awaitable<http::Response> get_key(http::Request& request, const FilesDeps& deps) {
  auto key = co_await server::run_blocking_work(
      *deps.blocking_pool, [&] { return sf::ensure_ssh_key(keys_of(deps, request.context.account_id)); });
  if (!key) co_return common::json_answer({{"detail", key.error().message}});
  co_return common::json_answer({{"public_key", *key}});
}

}  // namespace

server::RouteTable ssh_routes(const std::shared_ptr<const FilesDeps>& deps) {
  using common::with_deps;
  const common::PlainRow rows[] = {
      {"GET", "/files/ssh/browse", with_deps(deps, get_browse)},
      {"GET", "/files/ssh/key", with_deps(deps, get_key)},
  };
  return common::rows_with_access(server::RouteAccess::owner_sign_in, rows);
}

}  // namespace sivo::api::files
