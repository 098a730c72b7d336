#include "api/files/smb_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "api/common/route_rows.h"
#include "api/files/machine_routes.h"
#include "api/files/route_kit.h"
#include "core/json.h"
#include "core/text.h"
#include "files/local/file_ops.h"
#include "files/remote/file_host.h"
#include "files/remote/smb_browse.h"
#include "files/remote/ssh_browse.h"
#include "http/query_params.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

namespace sf = sivo::files;
using nlohmann::json;

http::Response browse(const sf::SmbTarget& target, const FilesDeps& deps) {
  if (target.host.empty() || target.share.empty()) return answer({{"detail", "host and share are required"}});
  for (const std::string* value : {&target.host, &target.share, &target.user, &target.domain})
    if (!sf::is_safe_remote_arg(*value))
      return answer({{"detail", "Invalid SMB browse parameter"}});
  if (target.password.find('\0') != std::string::npos || target.path.find('\0') != std::string::npos)
    return answer({{"detail", "Invalid SMB browse parameter"}});
  auto listed = sf::smb_list_folder(target, deps.smb_limit, *deps.smb_library);
  if (!listed) return answer({{"detail", listed.error().message}, {"entries", json::array()}});
  return answer(*listed);
}

boost::asio::awaitable<http::Response> get_browse(http::Request& request, const FilesDeps& deps) {
  const http::QueryParams query(request.query);
  if (query.has("password"))
    co_return answer(
        {{"detail", "send the SMB password in the body of POST /files/smb/browse, never in the address"}});
  const sf::SmbTarget target{std::string(text::trim(query.get("host").value_or(""))),
                             std::string(text::trim(query.get("share").value_or(""))),
                             query.get("path").value_or("\\"),
                             query.get("user").value_or("guest"),
                             "",
                             query.get("domain").value_or("")};
  co_return co_await server::run_blocking_work(*deps.blocking_pool, [&] { return browse(target, deps); });
}

}  // namespace

std::variant<sf::SmbTarget, std::string> saved_smb_target(const FilesDeps& deps, const std::string& machine) {
  auto saved = saved_machine_with_password(deps, machine);
  if (!saved) return "Unknown machine: " + machine;
  auto share = sf::normalize_smb_share(saved->host);
  if (!share) return share.error().message;
  // The server as saved (a ":port" kept), the share as normalised.
  std::string saved_text(text::trim(saved->host));
  for (char& c : saved_text)
    if (c == '\\') c = '/';
  while (saved_text.starts_with("/")) saved_text.erase(0, 1);
  return sf::SmbTarget{.host = saved_text.substr(0, saved_text.find('/')),
                       .share = share->substr(share->find('/', 2) + 1),
                       .path = "\\",
                       .user = saved->user,
                       .password = saved->password,
                       .domain = saved->domain};
}

json list_unmounted_share(const FilesDeps& deps, const sf::FileMachineConfig& machine, const std::string& path) {
  auto target = saved_smb_target(deps, machine.name);
  if (auto* why = std::get_if<std::string>(&target)) return json{{"detail", *why}, {"entries", json::array()}};
  sf::SmbTarget& share = std::get<sf::SmbTarget>(target);
  share.path = sf::normalize_share_path(path);
  const http::Response listed = browse(share, deps);
  json answer = parse_json(listed.body).value_or(json::object());
  if (!answer.is_object() || answer.contains("detail"))
    return json{{"detail", answer.value("detail", std::string("the share could not be listed"))},
                {"entries", json::array()}};
  return json{{"entries", answer.value("entries", json::array())}, {"path", sf::normalize_share_path(path)}};
}

namespace {

http::Response serve_post_browse(const json& body, const http::Request&, const FilesDeps& deps) {
  auto text_of = [&body](const char* key, const char* fallback) {
    return common::string_member(body, key).value_or(fallback);
  };
  sf::SmbTarget target{std::string(text::trim(text_of("host", ""))),
                       std::string(text::trim(text_of("share", ""))),
                       text_of("path", "\\"),
                       text_of("user", "guest"),
                       text_of("password", ""),
                       text_of("domain", "")};
  const std::string machine(text::trim(text_of("machine", "")));
  // A saved machine brings its share, login and sealed password (opened here, used once).
  if (!machine.empty()) {
    auto saved = saved_smb_target(deps, machine);
    if (auto* why = std::get_if<std::string>(&saved)) return answer({{"detail", *why}});
    std::string path = std::move(target.path);
    target = std::get<sf::SmbTarget>(std::move(saved));
    target.path = std::move(path);
  }
  return browse(target, deps);
}

}  // namespace

server::RouteTable smb_routes(const std::shared_ptr<const FilesDeps>& deps) {
  using common::with_deps;
  const auto access = server::RouteAccess::owner_sign_in;
  const common::PlainRow rows[] = {
      {"GET", "/files/smb/browse", with_deps(deps, get_browse)},
      {"POST", "/files/smb/browse", with_deps(deps, on_pool_with_body<serve_post_browse>)},
  };
  return common::rows_with_access(access, rows);
}

}  // namespace sivo::api::files
