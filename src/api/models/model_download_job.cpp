#include "api/models/model_download_job.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "api/models/download_body_sink.h"
#include "core/confined_path.h"
#include "core/env.h"
#include "core/env_table.h"
#include "core/http_reason.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "http/async_http_stream.h"
#include "http/blocking_pool.h"

namespace sivo::api::models {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// Large reads from the socket: a model file is gigabytes, and each piece costs a hand-over.
constexpr size_t kReceiveBufferBytes = size_t{512} << 10;

// A running SHA-256 with the number of bytes it has taken.
class RunningSha256 {
 public:
  RunningSha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { reset(); }
  void reset() {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    bytes_ = 0;
  }
  void update(std::string_view data) {
    EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
    bytes_ += data.size();
  }
  uint64_t bytes() const { return bytes_; }
  // The digest so far in lower-case hex; the running state is kept.
  std::string hex() const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_MD_CTX_copy_ex(copy.get(), ctx_.get());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(copy.get(), out, &n);
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < n; ++i) {
      text += digits[out[i] >> 4];
      text += digits[out[i] & 15];
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  uint64_t bytes_ = 0;
};

// A whole unsigned decimal number (surrounding blanks allowed); none for anything else.
std::optional<uint64_t> parse_u64(std::string_view v) {
  v = text::trim(v);
  uint64_t out = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

std::string errno_text(int e) { return std::strerror(e); }

// Hashes the file from its start (never through a link); none when it cannot be read.
std::shared_ptr<RunningSha256> hash_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto hash = std::make_shared<RunningSha256>();
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return nullptr;
    }
    if (n == 0) break;
    hash->update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return hash;
}

// What the partial file was started from: a resume needs every field to match the remote file.
struct Sidecar {
  std::string repository;
  std::string remote_filename;
  uint64_t size = 0;
  std::string sha256;
  std::string etag;
};

std::optional<Sidecar> read_sidecar(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) text.append(buffer, n);
  ::close(fd);
  const json j = parse_json_or_discarded(text);
  if (!j.is_object()) return std::nullopt;
  Sidecar s;
  s.repository = j.value("repository", "");
  s.remote_filename = j.value("remote_filename", "");
  s.size = j.value("size", uint64_t{0});
  s.sha256 = j.value("sha256", "");
  s.etag = j.value("etag", "");
  return s;
}

void write_sidecar(const fs::path& p, const Sidecar& s) {
  const json j = {{"repository", s.repository},
                  {"remote_filename", s.remote_filename},
                  {"size", s.size},
                  {"sha256", s.sha256},
                  {"etag", s.etag}};
  (void)write_confined_file(p.parent_path(), p.filename().string(), j.dump());
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string host_of(std::string_view url, bool* https = nullptr, bool* http = nullptr) {
  std::string_view rest;
  if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
    if (https) *https = true;
  } else if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
    if (http) *http = true;
  } else {
    return {};
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return {};  // no credentials in a download address
  std::string host(rest);
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

// The job's outgoing lines and the counters they report.
struct JobState {
  ModelDownloadJob& job;
  uint32_t attempt = 0;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  std::optional<std::string> error;
  bool retryable = false;

  // A line that may be dropped for a reader that is behind.
  void note(json line) { (void)job.lines.try_send(line.dump() + "\n"); }
};

json counters(const JobState& s) {
  return {{"download_id", s.job.download_id},
          {"filename", s.job.filename},
          {"downloaded_bytes", s.downloaded},
          {"total_bytes", s.total}};
}

double percent(uint64_t done, uint64_t total) {
  return total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
}

json progress_line(const JobState& s, uint64_t speed) {
  const double pct = percent(s.downloaded, s.total);
  json line = counters(s);
  line["status"] = "downloading";
  line["progress_pct"] = pct;
  line["progress"] = static_cast<uint32_t>(std::clamp(std::round(pct), 0.0, 4294967295.0));
  line["speed_bps"] = speed;
  line["downloaded_mb"] = s.downloaded >> 20;
  line["total_mb"] = s.total >> 20;
  return line;
}

struct Opened {
  std::unique_ptr<http::AsyncHttpStream> stream;
  HttpHead head;
};

// Sends the request and follows redirects by hand; on failure `s.error` and `s.retryable` say why.
asio::awaitable<std::optional<Opened>> open_transfer(JobState& s, uint64_t offset, const std::string& etag) {
  const auto executor = co_await asio::this_coro::executor;
  const ModelDownloadJob& job = s.job;
  std::string url = job.url;
  for (int hop = 0; hop <= job.policy.max_redirects; ++hop) {
    HttpRequest request;
    request.url = url;
    request.headers.emplace_back("User-Agent", job.user_agent);
    if (offset > 0) {
      request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
      if (!etag.empty()) request.headers.emplace_back("If-Range", etag);
    }
    request.connect_timeout = job.policy.connect;
    request.first_byte_timeout = job.policy.head;
    request.idle_timeout = job.policy.stall;
    // Each request has its own token (dropping a stream cancels its token); a stop cancels the one
    // in flight.
    auto token = std::make_shared<CancelToken>();
    s.job.stop->arm(token);
    request.cancel = token;
    request.no_proxy = is_loopback_url(url);
    request.receive_buffer_bytes = kReceiveBufferBytes;
    auto stream = std::make_unique<http::AsyncHttpStream>(*job.client, std::move(request), executor);
    http::AsyncHttpStream::Event first = co_await stream->next();
    if (auto* failure = std::get_if<HttpError>(&first)) {
      s.error = "Download request failed: " + failure->message;
      s.retryable = failure->kind != HttpErrorKind::cancelled;
      co_return std::nullopt;
    }
    if (!std::holds_alternative<HttpHead>(first)) {
      s.error = "Download request failed: the answer had no head";
      s.retryable = true;
      co_return std::nullopt;
    }
    HttpHead head = std::get<HttpHead>(std::move(first));
    if (!is_redirect(head.status)) co_return Opened{std::move(stream), std::move(head)};
    const auto location = head.header("location");
    if (!location || location->empty()) {
      s.error = fmt::format("The hub answered HTTP {} without a Location", head.status);
      s.retryable = false;
      co_return std::nullopt;
    }
    const std::string next = resolve_location(url, *location);
    if (!download_address_allowed(job.hub, next)) {
      s.error = fmt::format("Refused a redirect to {}: not an address of the hub", next);
      s.retryable = false;
      co_return std::nullopt;
    }
    url = next;
  }
  s.error = fmt::format("More than {} redirects", job.policy.max_redirects);
  s.retryable = false;
  co_return std::nullopt;
}

asio::awaitable<std::shared_ptr<RunningSha256>> hash_partial(const ModelDownloadJob& job) {
  const fs::path path = job.partial_path;
  if (job.pool) {
    auto hash_it = [path] { return hash_file(path); };
    auto hashing = http::run_blocking(*job.pool, hash_it);
    auto hashed = co_await std::move(hashing);
    co_return hashed;
  }
  co_return hash_file(path);
}

// Where the attempt resumes: the partial file's size when its record names this very remote
// file; otherwise the partial file is removed and the download starts over at 0.
uint64_t resumable_offset(const ModelDownloadJob& job, const std::optional<Sidecar>& side) {
  const uint64_t offset = regular_file_size(job.partial_path);
  if (offset == 0) return 0;
  const bool matches = side && side->repository == job.repository && side->remote_filename == job.remote_name &&
                       side->size == job.expected_size && side->sha256 == job.expected_sha256;
  if (matches) return offset;
  log::out(fmt::format("[Store] {}: the partial file is not from this remote file; starting over", job.filename));
  remove_quietly(job.partial_path);
  return 0;
}

enum class Ending { finish, cancelled };

// One attempt: request, accept the answer, write the body. Returns how the loop goes on:
// nothing to retry or finish as `s.error` and `s.retryable` say, or an ending.
asio::awaitable<std::optional<Ending>> run_attempt(JobState& s, std::shared_ptr<RunningSha256>& hash) {
  ModelDownloadJob& job = s.job;
  const std::optional<Sidecar> side = read_sidecar(job.sidecar_path);
  const uint64_t offset = resumable_offset(job, side);
  const std::string etag = offset > 0 && side ? side->etag : std::string();
  s.downloaded = offset;

  std::optional<Opened> opened = co_await open_transfer(s, offset, etag);
  if (job.stop->cancelled()) co_return Ending::cancelled;
  if (!opened) co_return std::nullopt;
  const HttpHead& head = opened->head;
  const int status = head.status;

  if (status == 416) {
    s.total = parse_content_range_total(head.header("content-range")).value_or(offset);
    s.downloaded = offset;
    co_return Ending::finish;
  }
  bool append = false;
  uint64_t content_length = 0;
  bool has_length = false;
  if (auto l = head.header("content-length")) {
    if (auto v = parse_u64(*l)) {
      content_length = *v;
      has_length = true;
    }
  }
  if (status == 200) {
    s.downloaded = 0;
    s.total = has_length ? content_length : 0;
  } else if (status == 206 && offset > 0) {
    const std::string answer_etag = head.header("etag").value_or("");
    if (!etag.empty() && !answer_etag.empty() && answer_etag != etag) {
      // The hub's file changed under the partial copy: its bytes cannot be continued.
      remove_quietly(job.partial_path);
      remove_quietly(job.sidecar_path);
      s.error = "The file changed on the hub since the partial download; starting over";
      s.retryable = true;
      co_return std::nullopt;
    }
    append = true;
    if (auto t = parse_content_range_total(head.header("content-range")))
      s.total = *t;
    else if (has_length)
      s.total = content_length > UINT64_MAX - offset ? UINT64_MAX : content_length + offset;
    else
      s.total = offset;
  } else {
    s.error = (job.wording == DownloadWording::desktop ? "Download failed: HTTP " : "HuggingFace returned HTTP ") +
              fmt::format("{} {}", status, http_reason_phrase(status));
    // Any other answer is tried again like a dropped connection: a hub that answers 404 for a
    // moment (a file still being published) gets its next attempt too.
    s.retryable = true;
    co_return std::nullopt;
  }

  // The bytes already in the partial file enter the hash first.
  if (!append) {
    hash = std::make_shared<RunningSha256>();
  } else if (!hash || hash->bytes() != offset) {
    hash = co_await hash_partial(job);
    if (!hash || hash->bytes() != offset) {
      s.error = "Cannot read the partial file to check it";
      s.retryable = false;
      co_return Ending::finish;
    }
  }

  const int fd = ::open(job.partial_path.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) {
    s.error = "Cannot open temp file: " + errno_text(errno);
    s.retryable = false;
    co_return Ending::finish;
  }
  const std::string remote_etag = head.header("etag").value_or(head.header("x-linked-etag").value_or(""));
  write_sidecar(job.sidecar_path,
                {job.repository, job.remote_name, job.expected_size, job.expected_sha256, remote_etag});
  {
    json line = counters(s);
    line["status"] = append ? "resuming" : "downloading";
    line["model_id"] = job.model_id;
    line["progress_pct"] = percent(s.downloaded, s.total);
    line["speed_bps"] = 0;
    line["attempt"] = s.attempt;
    s.note(std::move(line));
  }

  const Clock& clock = job.client->clock();
  auto last_at = clock.steady_now();
  uint64_t last_bytes = s.downloaded;
  bool stream_failed = false;
  std::optional<Ending> ending;
  {
    // The pieces are written and hashed on the sink's threads while the next ones arrive.
    std::shared_ptr<RunningSha256> hashing = hash;
    auto feed_hash = [hashing](std::string_view bytes) { hashing->update(bytes); };
    const auto executor = co_await asio::this_coro::executor;
    DownloadBodySink sink(fd, feed_hash, executor);
    for (;;) {
      http::AsyncHttpStream::Event event = co_await opened->stream->next();
      if (job.stop->cancelled()) {
        ending = Ending::cancelled;
        break;
      }
      if (auto* chunk = std::get_if<http::AsyncHttpStream::Chunk>(&event)) {
        s.downloaded += chunk->bytes.size();
        auto handing = sink.put(std::move(chunk->bytes));
        co_await std::move(handing);
        if (const int e = sink.write_error()) {
          s.error = (job.wording == DownloadWording::desktop ? "" : "Write failed: ") + errno_text(e);
          s.retryable = true;
          stream_failed = true;
          break;
        }
        const auto now = clock.steady_now();
        if (now - last_at > job.policy.progress_spacing || s.downloaded == s.total) {
          const double seconds = std::chrono::duration<double>(now - last_at).count();
          const uint64_t moved = s.downloaded > last_bytes ? s.downloaded - last_bytes : 0;
          const uint64_t speed =
              seconds > 0 ? static_cast<uint64_t>(static_cast<double>(moved) / seconds) : 0;
          s.note(progress_line(s, speed));
          last_at = now;
          last_bytes = s.downloaded;
        }
        continue;
      }
      if (std::holds_alternative<http::AsyncHttpStream::End>(event)) break;
      if (auto* failure = std::get_if<HttpError>(&event)) {
        stream_failed = true;
        s.retryable = true;
        if (failure->kind == HttpErrorKind::idle_timeout ||
            failure->kind == HttpErrorKind::first_byte_timeout) {
          const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(job.policy.stall).count();
          s.error =
              fmt::format("No data arrived for {} seconds at {} of {} bytes", seconds, s.downloaded, s.total);
          json line = counters(s);
          line["status"] = "stalled";
          line["attempt"] = s.attempt;
          line["max_attempts"] = job.policy.max_attempts;
          line["stall_seconds"] = seconds;
          s.note(std::move(line));
        } else {
          s.error = (job.wording == DownloadWording::desktop ? "" : "Download stream failed: ") + failure->message;
        }
        break;
      }
    }
    // What arrived before the end, a failure or a cancel is on disk and in the hash before the file
    // is closed or looked at.
    auto draining = sink.drain();
    co_await std::move(draining);
    if (!stream_failed && !ending && sink.write_error() != 0) {
      s.error = "Write failed: " + errno_text(sink.write_error());
      s.retryable = true;
      stream_failed = true;
    }
  }
  ::close(fd);
  opened->stream.reset();
  if (ending) co_return ending;
  const uint64_t on_disk = regular_file_size(job.partial_path);
  if (on_disk != hash->bytes()) hash.reset();  // a short write: hash the file again before use
  s.downloaded = on_disk;
  if (!stream_failed) {
    if (s.downloaded >= s.total) co_return Ending::finish;
    s.error = fmt::format("Download incomplete: received {} of {} bytes", s.downloaded, s.total);
    s.retryable = true;
  }
  co_return std::nullopt;
}

asio::awaitable<void> send_last(JobState& s, json line) {
  const bool sent = co_await s.job.lines.send_within(line.dump() + "\n", s.job.policy.last_line_wait);
  (void)sent;
}

asio::awaitable<void> fail(JobState& s) {
  log::out(fmt::format("[Store] download of {} failed after {} attempt(s): {}", s.job.filename, s.attempt,
                       s.error.value_or("")));
  json line = counters(s);
  line["status"] = "error";
  line["error"] = s.error.value_or("");
  co_await send_last(s, std::move(line));
}

// Checks and installs the finished partial file.
asio::awaitable<void> finish(JobState& s, std::shared_ptr<RunningSha256> hash) {
  ModelDownloadJob& job = s.job;
  if (s.error) co_return co_await fail(s);
  if (s.total == 0 && s.downloaded == 0) {
    json line = {{"error", "Download produced an empty file"}};
    co_return co_await send_last(s, std::move(line));
  }
  if (s.total != 0 && s.downloaded < s.total) {
    s.error = fmt::format("Download incomplete: received {} of {} bytes", s.downloaded, s.total);
    co_return co_await fail(s);
  }
  if (job.expected_size != 0 && s.downloaded != job.expected_size) {
    s.error = job.wording == DownloadWording::desktop
                  ? fmt::format("Download size mismatch for {}: got {} bytes, expected {} — not saving a corrupt "
                                "model. Please retry (ideally on Wi-Fi).",
                                job.filename, s.downloaded, job.expected_size)
                  : fmt::format("The download has {} bytes where the hub lists {}; nothing was installed",
                                s.downloaded, job.expected_size);
    remove_quietly(job.partial_path);
    remove_quietly(job.sidecar_path);
    co_return co_await fail(s);
  }
  if (!hash || hash->bytes() != s.downloaded) hash = co_await hash_partial(job);
  if (!hash || hash->bytes() != s.downloaded) {
    s.error = "Cannot read the downloaded file to check it";
    co_return co_await fail(s);
  }
  const std::string got = hash->hex();
  if (!job.expected_sha256.empty() && got != job.expected_sha256) {
    s.error = job.wording == DownloadWording::desktop
                  ? fmt::format("Download checksum mismatch for {} — not saving a corrupt model. Please retry.",
                                job.filename)
                  : fmt::format("SHA-256 mismatch: the hub lists {}, the download hashed {}; nothing was installed",
                                job.expected_sha256, got);
    remove_quietly(job.partial_path);
    remove_quietly(job.sidecar_path);
    co_return co_await fail(s);
  }
  std::error_code ec;
  fs::rename(job.partial_path, job.dest_path, ec);
  if (ec) {
    json line = {{"error", "Install failed: " + ec.message()}};
    co_return co_await send_last(s, std::move(line));
  }
  remove_quietly(job.sidecar_path);
  log::out(fmt::format("[Store] download of {} complete: {} bytes at {}", job.filename, s.downloaded,
                       job.dest_path.string()));
  json line = {{"status", "complete"},
               {"download_id", job.download_id},
               {"filename", job.filename},
               {"path", job.dest_path.string()},
               {"sha256", got},
               {"size_mb", s.downloaded >> 20}};
  co_await send_last(s, std::move(line));
}

asio::awaitable<void> cancelled(JobState& s) {
  ModelDownloadJob& job = s.job;
  if (job.stop->discard()) {
    remove_quietly(job.partial_path);
    remove_quietly(job.sidecar_path);
    s.downloaded = 0;
  } else {
    s.downloaded = regular_file_size(job.partial_path);
  }
  json line = counters(s);
  line["status"] = "cancelled";
  co_await send_last(s, std::move(line));
}

asio::awaitable<void> run_job_steps(JobState& s, DownloadSleep& sleep) {
  ModelDownloadJob& job = s.job;
  s.note(json{{"status", "starting"},
              {"download_id", job.download_id},
              {"model_id", job.model_id},
              {"filename", job.filename},
              {"downloaded_bytes", 0},
              {"total_bytes", 0},
              {"progress_pct", 0.0},
              {"speed_bps", 0}});
  std::shared_ptr<RunningSha256> hash;
  for (;;) {
    if (job.stop->cancelled()) co_return co_await cancelled(s);
    ++s.attempt;
    s.error.reset();
    s.retryable = false;
    const std::optional<Ending> ending = co_await run_attempt(s, hash);
    if (ending == Ending::cancelled) co_return co_await cancelled(s);
    if (ending == Ending::finish) co_return co_await finish(s, hash);
    if (!s.retryable || s.attempt >= job.policy.max_attempts) co_return co_await finish(s, hash);
    const auto wait =
        job.policy.backoff ? job.policy.backoff(s.attempt) : default_download_backoff(s.attempt);
    json line = counters(s);
    line["status"] = "retrying";
    line["attempt"] = s.attempt;
    line["max_attempts"] = job.policy.max_attempts;
    line["retry_in_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    line["error"] = s.error.value_or("");
    s.note(std::move(line));
    const bool slept = co_await sleep(wait);
    if (!slept) job.stop->request(false);
  }
}

}  // namespace

HubOrigins hub_origins_from_env() {
  HubOrigins hub;
  const Env& env = ProcessEnv::instance();
  if (auto v = env::text(env, "SIVO_HUB_ORIGIN")) {
    std::string origin(text::trim(*v));
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    bool https = false, http = false;
    const std::string host = host_of(origin, &https, &http);
    const bool loopback = http && is_loopback_url(origin);
    if (!host.empty() && (https || loopback)) {
      hub.origin = origin;
      hub.loopback = loopback;
      if (https) hub.download_domains = {host};
    }
  }
  hub.host = host_of(hub.origin);
  return hub;
}

bool download_address_allowed(const HubOrigins& hub, std::string_view url) {
  bool https = false, http = false;
  const std::string host = host_of(url, &https, &http);
  if (host.empty()) return false;
  if (http) return hub.loopback && is_loopback_url(url);
  if (!https) return false;
  if (host == hub.host) return true;
  for (const auto& domain : hub.download_domains) {
    if (host == domain) return true;
    if (host.size() > domain.size() + 1 && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string resolve_location(std::string_view base, std::string_view location) {
  if (location.rfind("https://", 0) == 0 || location.rfind("http://", 0) == 0) return std::string(location);
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(location);
  const auto path_start = base.find('/', scheme_end + 3);
  const std::string origin(base.substr(0, path_start));
  if (location.rfind("//", 0) == 0)
    return std::string(base.substr(0, scheme_end + 1)) + std::string(location);
  if (!location.empty() && location.front() == '/') return origin + std::string(location);
  // A relative path: beside the base's last segment.
  std::string dir(path_start == std::string_view::npos ? "/" : base.substr(path_start));
  dir = dir.substr(0, dir.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + std::string(location);
}

std::chrono::milliseconds default_download_backoff(uint32_t failed_attempt) {
  const uint32_t shift = failed_attempt == 0 ? 0 : std::min<uint32_t>(failed_attempt - 1, 5);
  return std::chrono::seconds(std::min<uint64_t>(uint64_t{1} << shift, 30));
}

uint64_t regular_file_size(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<uint64_t> parse_content_range_total(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view v = text::trim(*value);
  if (v.rfind("bytes ", 0) != 0) return std::nullopt;
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view total = v.substr(slash + 1);
  if (total == "*") return std::nullopt;
  return parse_u64(total);
}

asio::awaitable<void> run_model_download_job(ModelDownloadJob job, DownloadSleep sleep) {
  JobState s{job};
  // One job per target: a superseded job still writing this file ends first.
  bool claimed = job.slot->claim_target(job.dest_path);
  while (!claimed) {
    if (job.stop->cancelled()) break;
    const bool slept = co_await sleep(std::chrono::milliseconds(50));
    if (!slept) job.stop->request(false);
    claimed = job.slot->claim_target(job.dest_path);
  }
  if (claimed) {
    co_await run_job_steps(s, sleep);
    job.slot->release_target(job.dest_path);
  } else {
    json line = counters(s);
    line["status"] = "cancelled";
    co_await send_last(s, std::move(line));
  }
  job.slot->clear(job.download_id);
  job.lines.close();
}

}  // namespace sivo::api::models
