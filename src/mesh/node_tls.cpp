#include "mesh/node_tls.h"

#include "http/tls_identity.h"
#include "mesh/p2p_transport.h"

namespace sivo::mesh {

Result<NodeTls> start_node_tls(const std::filesystem::path& data_dir, const std::string& device_name) {
  auto key = p2p::load_or_create_node_key(data_dir);
  if (!key) return std::unexpected(key.error());
  auto identity = http::make_self_signed_identity(key->secret, device_name);
  if (!identity) return std::unexpected(identity.error());
  if (auto written = http::write_certificate_file(data_dir / kNodeCertificateFile, *identity); !written)
    return std::unexpected(written.error());
  auto context = http::make_tls13_server_context(*identity);
  if (!context) return std::unexpected(context.error());
  NodeTls tls;
  tls.node_id = key->node_id();
  tls.pin = http::ed25519_key_pin(key->public_key);
  tls.context = std::move(*context);
  return tls;
}

}  // namespace sivo::mesh
