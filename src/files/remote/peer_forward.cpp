#include "files/remote/peer_forward.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "mesh/peer_client.h"

namespace sivo::files {

PeerReply forward_file_request(HttpClient& client, const mesh::PairedPeer& peer, std::string_view method,
                               std::string_view route, std::string body, std::chrono::milliseconds limit) {
  while (!route.empty() && route.front() == '/') route.remove_prefix(1);
  HttpRequest request =
      mesh::peer_request(client, peer.base_url, peer.token, std::string(method), "/" + std::string(route), limit);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  auto reply = client.fetch(std::move(request));
  if (!reply) return {200, dump_json(nlohmann::json{{"detail", reply.error().message}})};
  if (!parse_json(reply->body))
    return {200, dump_json(nlohmann::json{{"detail", "the device did not answer JSON"}})};
  return {reply->head.status, std::move(reply->body)};
}

}  // namespace sivo::files
