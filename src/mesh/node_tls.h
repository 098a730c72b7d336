// The node's HTTPS identity, made at every start from its node key: the certificate self-signed
// with that key (written to the data folder for the owner alone), the TLS 1.3 context the node's
// port answers a TLS hello with, and the node id a peer pins.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

namespace boost::asio::ssl {
class context;
}

namespace sivo::mesh {

inline constexpr char kNodeCertificateFile[] = "node_tls_cert.pem";

struct NodeTls {
  std::string node_id;  // the node key's public half, 64 hex digits
  std::string pin;      // what a peer demands of this node's key ("sha256//...")
  std::shared_ptr<boost::asio::ssl::context> context;
};

// Reads (or makes) the node key in `data_dir`, makes the certificate and writes it to
// `data_dir`/node_tls_cert.pem (0600), and builds the context.
Result<NodeTls> start_node_tls(const std::filesystem::path& data_dir, const std::string& device_name);

}  // namespace sivo::mesh
