// A stand-in for the model hub, made of two loopback HTTP servers: the hub itself (model
// listings, repository documents with `?blobs=true`, READMEs, card images, and `/resolve/main/`
// answered with a 302 to the second server) and a "CDN" that serves the files with byte ranges,
// ETags and If-Range as a content network does. Tests script faults on it: a stalled or cut body,
// a 200 that ignores the range, an ETag that changes, a 404, a 5xx, a redirect to a foreign host.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"

namespace sivo::testing {

enum class HubFault {
  none,
  stall,             // the CDN sends the head and `at_byte` bytes, then nothing until released
  cut,               // the CDN sends `at_byte` bytes of the body and closes the connection
  ignore_range,      // the CDN answers 200 with the whole file whatever the Range says
  not_found,         // `/resolve/main/` answers 404
  server_error,      // `/resolve/main/` answers 503
  foreign_redirect,  // `/resolve/main/` redirects to a host outside the hub's
  refuse_range,      // the CDN answers a ranged request 416 naming the file's real length
};

struct HubFaultPlan {
  HubFault kind = HubFault::none;
  int times = 1;         // how many requests it hits
  uint64_t at_byte = 0;  // where a stall or a cut happens (0: half the rest)
};

class HubStandin {
 public:
  HubStandin();
  ~HubStandin();
  HubStandin(const HubStandin&) = delete;
  HubStandin& operator=(const HubStandin&) = delete;

  // A file of a repository, with its bytes.
  void add_file(const std::string& repo, const std::string& name, std::string content);
  // A file of `size` deterministic bytes made on the fly (for large transfers).
  void add_generated_file(const std::string& repo, const std::string& name, uint64_t size);
  void set_readme(const std::string& repo, std::string text);
  // An image served at `/img/<name>` of the hub's port, with its content type.
  void add_image(const std::string& name, std::string content_type, std::string bytes);
  // The hash the repository document and the X-Linked-ETag of the file's address claim for a file
  // (to make a mismatch), instead of the real one.
  void claim_sha256(const std::string& repo, const std::string& name, std::string sha256);
  // A new ETag for the file (its bytes stay): a partial copy made under the old one is stale.
  void change_etag(const std::string& repo, const std::string& name);
  void set_fault(HubFaultPlan plan);
  // Every address of the repository (its document, its files) answers 403, as the hub answers a
  // repository it does not give this client.
  void forbid_repo(const std::string& repo);
  // Ends every stall now.
  void release_stalls();

  uint16_t port() const;
  uint16_t cdn_port() const;
  std::string origin() const;      // http://127.0.0.1:<port>
  std::string cdn_origin() const;  // http://127.0.0.1:<cdn port>

  // The requests each server received, in order (targets only).
  std::vector<StubRequest> hub_requests() const;
  std::vector<StubRequest> cdn_requests() const;

  // The real SHA-256 (lower-case hex) of a file's bytes.
  std::string sha256_of(const std::string& repo, const std::string& name) const;

  struct File;

 private:
  void serve_hub(const StubRequest& request, StubConnection& conn);
  void serve_cdn(const StubRequest& request, StubConnection& conn);
  std::shared_ptr<File> find(const std::string& repo, const std::string& name) const;
  HubFaultPlan take_fault(bool for_cdn);

  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::shared_ptr<File>>> repos_;
  std::map<std::string, std::string> readmes_;
  std::map<std::string, std::pair<std::string, std::string>> images_;
  std::set<std::string> forbidden_;
  HubFaultPlan fault_;
  std::atomic<bool> released_{false};
  std::unique_ptr<StubHttpServer> cdn_;
  std::unique_ptr<StubHttpServer> hub_;
};

// The bytes of a generated file between `offset` and `offset + length`.
std::string generated_bytes(uint64_t offset, uint64_t length);
// SHA-256 in lower-case hex.
std::string hub_sha256_hex(std::string_view bytes);

}  // namespace sivo::testing
