#include "api/files/preview_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/route_deps.h"
#include "api/files/route_kit.h"
#include "core/json.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "files/convert/document_text.h"
#include "files/convert/preview.h"
#include "files/paths/path_rule.h"
#include "files/remote/file_host.h"
#include "files/remote/peer_forward.h"
#include "http/percent_decode.h"
#include "http/query_params.h"
#include "mesh/peer_client.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

namespace fs = std::filesystem;
namespace sf = sivo::files;
using nlohmann::json;

http::Response detail(int status, const std::string& text) {
  return http::Response::json(status, dump_json(json{{"detail", text}}));
}

http::Response with_preview_headers(int status, std::string body, const std::string& type,
                                    const std::string& source, bool inline_disposition) {
  http::Response out;
  out.status = status;
  out.body = std::move(body);
  out.headers.set("content-type", type);
  if (inline_disposition) out.headers.set("content-disposition", "inline");
  out.headers.set("cache-control", "private, max-age=300");
  out.headers.set("x-sivo-preview-source", source);
  out.headers.set("x-content-type-options", "nosniff");
  return out;
}

http::Response relay(const FilesDeps& deps, const mesh::PairedPeer& peer, const std::string& path) {
  if (!deps.http) return detail(502, "no HTTP client");
  HttpRequest request =
      mesh::peer_request(*deps.http, peer.base_url, peer.token, "GET",
                         "/files/preview?host=local&path=" + http::percent_encode_component(path),
                         std::chrono::seconds(10));
  request.total_timeout = std::chrono::seconds(90);
  auto reply = deps.http->fetch(std::move(request));
  if (!reply) return detail(502, reply.error().message);
  const int status = reply->head.status >= 100 && reply->head.status <= 999 ? reply->head.status : 502;
  return with_preview_headers(status, std::move(reply->body),
                              reply->head.header("content-type").value_or("application/octet-stream"),
                              reply->head.header("x-sivo-preview-source").value_or("peer-preview"), false);
}

http::Response preview(const http::Request& request, const FilesDeps& deps) {
  const http::QueryParams query(request.query);
  const std::string path = query.get("path").value_or("");
  if (text::trim(path).empty()) return detail(400, "path is required");
  auto host = request_host(deps, request, query.get("host").value_or("local"));
  if (!host) return detail(400, host.error().message);
  if (auto* peer = std::get_if<sf::PeerHost>(&*host)) return relay(deps, peer->peer, path);
  fs::path file;
  if (auto* machine = std::get_if<sf::MachineHost>(&*host)) {
    auto mounted = sf::resolve_smb_path(machine->machine, path, deps.mount_table);
    if (!mounted) return detail(400, mounted.error().message);
    file = *mounted;
  } else {
    auto local = sf::resolve_workspace_path(path, WorkspaceAccess::read, rule_of(deps, request));
    if (!local) return detail(400, local.error().message);
    file = local->path();
  }
  auto work_root = ensure_private_temp_root(deps.data_dir);
  if (!work_root) return detail(500, work_root.error().message);
  sf::Preview made = sf::preview_local_file(file, deps.preview_tools, *work_root);
  if (made.status != 200) return detail(made.status, made.body);
  return with_preview_headers(200, std::move(made.body), made.content_type, made.source, true);
}

http::Response read_doc(const http::Request& request, const FilesDeps& deps) {
  const http::QueryParams query(request.query);
  auto local =
      sf::resolve_workspace_path(query.get("path").value_or(""), WorkspaceAccess::read, rule_of(deps));
  if (!local) return http::Response::json(200, dump_json(json{{"detail", local.error().message}}));
  return http::Response::json(200, dump_json(sf::read_document_text(local->path(), deps.document_tools)));
}

}  // namespace

server::RouteTable preview_routes(const std::shared_ptr<const FilesDeps>& deps) {
  return {{.method = "GET",
           .path = "/files/preview",
           .handler = common::with_deps(deps, on_pool<preview>),
           .access = server::RouteAccess::owner_peer_reads},
          {.method = "GET",
           .path = "/files/read-doc",
           .handler = common::with_deps(deps, on_pool<read_doc>),
           .access = server::RouteAccess::owner_sign_in}};
}

}  // namespace sivo::api::files
