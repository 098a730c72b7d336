#include "hub_standin.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace sivo::testing {

struct HubStandin::File {
  std::string name;
  std::string content;  // empty for a generated file
  uint64_t size = 0;
  bool generated = false;
  std::string sha256;
  std::string claimed_sha256;
  std::string etag;
};

namespace {

uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string file_slice(const HubStandin::File& f, uint64_t offset, uint64_t length) {
  if (f.generated) return generated_bytes(offset, length);
  return f.content.substr(offset, length);
}

std::string generated_sha256(uint64_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  constexpr uint64_t kPiece = 1 << 20;
  for (uint64_t at = 0; at < size; at += kPiece) {
    const std::string piece = generated_bytes(at, std::min(kPiece, size - at));
    EVP_DigestUpdate(ctx, piece.data(), piece.size());
  }
  unsigned char out[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
  return hex(out, n);
}

std::string url_path(const std::string& target) { return target.substr(0, target.find('?')); }
std::string url_query(const std::string& target) {
  const auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// "bytes=N-" (the only form the node sends); none for anything else.
std::optional<uint64_t> range_start(const std::string& value) {
  if (value.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string rest = value.substr(6);
  const auto dash = rest.find('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  try {
    return std::stoull(rest.substr(0, dash));
  } catch (...) {
    return std::nullopt;
  }
}

std::string head_text(int status, const std::string& reason, const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

void answer(StubConnection& conn, int status, const std::string& reason, const std::string& type,
            const std::string& body, std::vector<std::string> extra = {}) {
  extra.push_back("Content-Type: " + type);
  extra.push_back("Content-Length: " + std::to_string(body.size()));
  conn.send(head_text(status, reason, extra) + body);
}

}  // namespace

std::string generated_bytes(uint64_t offset, uint64_t length) {
  std::string out(length, '\0');
  // Byte k of the file is byte (k % 8) of splitmix(k / 8): one word serves eight bytes.
  uint64_t i = 0;
  while (i < length) {
    const uint64_t at = offset + i;
    uint64_t word = splitmix(at / 8);
    // A whole word on a little-endian machine is its eight bytes in file order: one copy instead
    // of eight shifts, so the stand-in's own processor time stays small beside a client's when
    // gigabytes are fetched from it.
    if constexpr (std::endian::native == std::endian::little) {
      if (at % 8 == 0 && length - i >= 8) {
        std::memcpy(out.data() + i, &word, 8);
        i += 8;
        continue;
      }
    }
    word >>= (at % 8) * 8;
    for (uint64_t b = at % 8; b < 8 && i < length; ++b, ++i) {
      out[i] = static_cast<char>(word & 0xff);
      word >>= 8;
    }
  }
  return out;
}

std::string hub_sha256_hex(std::string_view bytes) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
  return hex(out, n);
}

HubStandin::HubStandin() {
  cdn_ = std::make_unique<StubHttpServer>([this](const StubRequest& r, StubConnection& c) { serve_cdn(r, c); });
  hub_ = std::make_unique<StubHttpServer>([this](const StubRequest& r, StubConnection& c) { serve_hub(r, c); });
}

HubStandin::~HubStandin() {
  released_ = true;
  hub_->stop();
  cdn_->stop();
}

void HubStandin::forbid_repo(const std::string& repo) {
  std::lock_guard lock(mutex_);
  forbidden_.insert(repo);
}

void HubStandin::add_file(const std::string& repo, const std::string& name, std::string content) {
  auto f = std::make_shared<File>();
  f->name = name;
  f->size = content.size();
  f->sha256 = hub_sha256_hex(content);
  f->content = std::move(content);
  f->etag = "\"" + f->sha256 + "\"";
  std::lock_guard lock(mutex_);
  repos_[repo][name] = std::move(f);
}

void HubStandin::add_generated_file(const std::string& repo, const std::string& name, uint64_t size) {
  auto f = std::make_shared<File>();
  f->name = name;
  f->size = size;
  f->generated = true;
  f->sha256 = generated_sha256(size);
  f->etag = "\"" + f->sha256 + "\"";
  std::lock_guard lock(mutex_);
  repos_[repo][name] = std::move(f);
}

void HubStandin::set_readme(const std::string& repo, std::string text) {
  std::lock_guard lock(mutex_);
  readmes_[repo] = std::move(text);
}

void HubStandin::add_image(const std::string& name, std::string content_type, std::string bytes) {
  std::lock_guard lock(mutex_);
  images_[name] = {std::move(content_type), std::move(bytes)};
}

void HubStandin::claim_sha256(const std::string& repo, const std::string& name, std::string sha256) {
  auto f = find(repo, name);
  if (!f) throw std::runtime_error("no such file");
  std::lock_guard lock(mutex_);
  f->claimed_sha256 = std::move(sha256);
}

void HubStandin::change_etag(const std::string& repo, const std::string& name) {
  auto f = find(repo, name);
  if (!f) throw std::runtime_error("no such file");
  std::lock_guard lock(mutex_);
  f->etag = "\"changed-" + std::to_string(splitmix(f->etag.size() + f->size) % 100000) + f->etag.substr(1);
}

void HubStandin::set_fault(HubFaultPlan plan) {
  std::lock_guard lock(mutex_);
  fault_ = plan;
}

void HubStandin::release_stalls() {
  released_ = true;
  cdn_->release();
}

uint16_t HubStandin::port() const { return hub_->port(); }
uint16_t HubStandin::cdn_port() const { return cdn_->port(); }
std::string HubStandin::origin() const { return hub_->url(); }
std::string HubStandin::cdn_origin() const { return cdn_->url(); }
std::vector<StubRequest> HubStandin::hub_requests() const { return hub_->requests(); }
std::vector<StubRequest> HubStandin::cdn_requests() const { return cdn_->requests(); }

std::string HubStandin::sha256_of(const std::string& repo, const std::string& name) const {
  auto f = find(repo, name);
  return f ? f->sha256 : std::string();
}

std::shared_ptr<HubStandin::File> HubStandin::find(const std::string& repo, const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto r = repos_.find(repo);
  if (r == repos_.end()) return nullptr;
  auto f = r->second.find(name);
  return f == r->second.end() ? nullptr : f->second;
}

HubFaultPlan HubStandin::take_fault(bool for_cdn) {
  std::lock_guard lock(mutex_);
  const bool cdn_kind = fault_.kind == HubFault::stall || fault_.kind == HubFault::cut ||
                        fault_.kind == HubFault::ignore_range || fault_.kind == HubFault::refuse_range;
  if (fault_.kind == HubFault::none || fault_.times <= 0 || cdn_kind != for_cdn) return {};
  HubFaultPlan taken = fault_;
  if (--fault_.times <= 0) fault_ = {};
  return taken;
}

void HubStandin::serve_hub(const StubRequest& request, StubConnection& conn) {
  const std::string path = url_path(request.target);
  using nlohmann::json;
  // Scripted faults for a test that runs the stand-in as its own program:
  // POST /_standin/fault?kind=stall|cut|ignore_range|not_found|server_error|foreign_redirect&times=N&at=B
  if (request.method == "POST" && path == "/_standin/fault") {
    static const std::map<std::string, HubFault> kinds = {
        {"stall", HubFault::stall},         {"cut", HubFault::cut},
        {"ignore_range", HubFault::ignore_range}, {"not_found", HubFault::not_found},
        {"server_error", HubFault::server_error}, {"foreign_redirect", HubFault::foreign_redirect}, {"refuse_range", HubFault::refuse_range},
        {"none", HubFault::none}};
    HubFaultPlan plan;
    const std::string query = url_query(request.target);
    auto value = [&](const std::string& key) -> std::string {
      const auto at = ("&" + query).find("&" + key + "=");
      if (at == std::string::npos) return {};
      const std::string v = query.substr(at + key.size() + 1);
      return v.substr(0, v.find('&'));
    };
    auto kind = kinds.find(value("kind"));
    if (kind == kinds.end()) {
      answer(conn, 400, "Bad Request", "text/plain", "unknown fault");
      return;
    }
    plan.kind = kind->second;
    if (!value("times").empty()) plan.times = std::stoi(value("times"));
    if (!value("at").empty()) plan.at_byte = std::stoull(value("at"));
    set_fault(plan);
    answer(conn, 200, "OK", "application/json", R"({"ok":true})");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    for (const std::string& repo : forbidden_)
      if (path.starts_with("/" + repo + "/") || path.starts_with("/api/models/" + repo)) {
        answer(conn, 403, "Forbidden", "text/plain", "Access to this resource is forbidden");
        return;
      }
  }
  // Model listing: every repository whose id contains the search text.
  if (path == "/api/models") {
    std::string search;
    const std::string query = url_query(request.target);
    if (auto s = query.find("search="); s != std::string::npos) {
      search = query.substr(s + 7);
      search = search.substr(0, search.find('&'));
    }
    json list = json::array();
    std::lock_guard lock(mutex_);
    for (const auto& [repo, files] : repos_) {
      std::string lower = repo;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (!search.empty() && lower.find(search) == std::string::npos) continue;
      list.push_back({{"id", repo},
                      {"modelId", repo},
                      {"downloads", 1000},
                      {"likes", 10},
                      {"tags", json::array({"gguf", "text-generation"})},
                      {"pipeline_tag", "text-generation"},
                      {"lastModified", "2026-01-01T00:00:00.000Z"}});
    }
    answer(conn, 200, "OK", "application/json", list.dump());
    return;
  }
  // Repository document, with blob sizes and LFS hashes when `blobs=true` is asked.
  if (path.rfind("/api/models/", 0) == 0) {
    const std::string repo = path.substr(12);
    const bool blobs = url_query(request.target).find("blobs=true") != std::string::npos;
    std::lock_guard lock(mutex_);
    auto r = repos_.find(repo);
    if (r == repos_.end()) {
      answer(conn, 404, "Not Found", "application/json", R"({"error":"Repository not found"})");
      return;
    }
    json siblings = json::array();
    for (const auto& [name, f] : r->second) {
      json s = {{"rfilename", name}};
      if (blobs) {
        s["size"] = f->size;
        s["blobId"] = f->sha256.substr(0, 40);
        s["lfs"] = {{"sha256", f->claimed_sha256.empty() ? f->sha256 : f->claimed_sha256},
                    {"size", f->size},
                    {"pointerSize", 134}};
      }
      siblings.push_back(std::move(s));
    }
    json doc = {{"id", repo},          {"modelId", repo},           {"siblings", siblings},
                {"downloads", 1000},   {"likes", 10},               {"tags", json::array({"gguf"})},
                {"pipeline_tag", "text-generation"}};
    answer(conn, 200, "OK", "application/json", doc.dump());
    return;
  }
  if (path.rfind("/img/", 0) == 0) {
    std::lock_guard lock(mutex_);
    auto i = images_.find(path.substr(5));
    if (i == images_.end())
      answer(conn, 404, "Not Found", "text/plain", "not found");
    else
      answer(conn, 200, "OK", i->second.first, i->second.second);
    return;
  }
  // "/{owner}/{name}/resolve/main/{file}" and "/{owner}/{name}/raw/main/README.md".
  const auto resolve = path.find("/resolve/main/");
  const auto raw = path.find("/raw/main/");
  if (raw != std::string::npos && path.substr(raw + 10) == "README.md") {
    std::lock_guard lock(mutex_);
    auto r = readmes_.find(path.substr(1, raw - 1));
    if (r == readmes_.end())
      answer(conn, 404, "Not Found", "text/plain", "Entry not found");
    else
      answer(conn, 200, "OK", "text/plain; charset=utf-8", r->second);
    return;
  }
  if (resolve != std::string::npos) {
    const std::string repo = path.substr(1, resolve - 1);
    const std::string name = path.substr(resolve + 14);
    const HubFaultPlan fault = take_fault(false);
    if (fault.kind == HubFault::not_found) {
      answer(conn, 404, "Not Found", "text/plain", "Entry not found");
      return;
    }
    if (fault.kind == HubFault::server_error) {
      answer(conn, 503, "Service Unavailable", "text/plain", "try later");
      return;
    }
    if (fault.kind == HubFault::foreign_redirect) {
      answer(conn, 302, "Found", "text/plain", "", {"Location: http://203.0.113.9/" + name});
      return;
    }
    auto f = find(repo, name);
    if (!f) {
      answer(conn, 404, "Not Found", "text/plain", "Entry not found");
      return;
    }
    std::string etag, linked;
    {
      std::lock_guard lock(mutex_);
      etag = f->etag;
      // A claimed digest is what the hub announces for the file, whatever its bytes hash to.
      linked = f->claimed_sha256.empty() ? etag : "\"" + f->claimed_sha256 + "\"";
    }
    answer(conn, 302, "Found", "text/plain", "",
           {"Location: " + cdn_->url("/cdn/" + repo + "/" + name + "?sig=standin"),
            "X-Linked-Size: " + std::to_string(f->size), "X-Linked-ETag: " + linked, "ETag: " + etag});
    return;
  }
  answer(conn, 404, "Not Found", "text/plain", "not found");
}

void HubStandin::serve_cdn(const StubRequest& request, StubConnection& conn) {
  const std::string path = url_path(request.target);
  if (path.rfind("/cdn/", 0) != 0) {
    answer(conn, 404, "Not Found", "text/plain", "not found");
    return;
  }
  const std::string rest = path.substr(5);
  // The repository id holds one "/", the file name follows the second.
  const auto first = rest.find('/');
  const auto second = first == std::string::npos ? std::string::npos : rest.find('/', first + 1);
  if (second == std::string::npos) {
    answer(conn, 404, "Not Found", "text/plain", "not found");
    return;
  }
  auto f = find(rest.substr(0, second), rest.substr(second + 1));
  if (!f) {
    answer(conn, 404, "Not Found", "text/plain", "not found");
    return;
  }
  std::string etag;
  {
    std::lock_guard lock(mutex_);
    etag = f->etag;
  }
  const HubFaultPlan fault = take_fault(true);
  std::optional<uint64_t> start = range_start(request.header("range"));
  const std::string if_range = request.header("if-range");
  if (start && !if_range.empty() && if_range != etag) start.reset();  // stale copy: whole file
  if (fault.kind == HubFault::ignore_range) start.reset();
  std::vector<std::string> headers = {"Content-Type: application/octet-stream", "ETag: " + etag,
                                      "Accept-Ranges: bytes"};
  if (start && (*start >= f->size || fault.kind == HubFault::refuse_range)) {
    headers.push_back("Content-Range: bytes */" + std::to_string(f->size));
    headers.push_back("Content-Length: 0");
    conn.send(head_text(416, "Range Not Satisfiable", headers));
    return;
  }
  const uint64_t from = start.value_or(0);
  const uint64_t length = f->size - from;
  headers.push_back("Content-Length: " + std::to_string(length));
  if (start)
    headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(f->size - 1) + "/" +
                      std::to_string(f->size));
  if (!conn.send(head_text(start ? 206 : 200, start ? "Partial Content" : "OK", headers))) return;
  uint64_t limit = length;
  if (fault.kind == HubFault::stall || fault.kind == HubFault::cut)
    limit = fault.at_byte ? std::min<uint64_t>(fault.at_byte, length) : length / 2;
  constexpr uint64_t kPiece = 256 * 1024;
  for (uint64_t sent = 0; sent < limit;) {
    const uint64_t n = std::min(kPiece, limit - sent);
    if (!conn.send(file_slice(*f, from + sent, n))) return;
    sent += n;
  }
  if (fault.kind == HubFault::stall) conn.wait_release();
}

}  // namespace sivo::testing
