// The outbound HTTP client: one libcurl multi loop on its own thread, watchdogs on the injected
// clock, cancellation and the pull-stream adapter.
#include "core/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/env.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo {

namespace {

// SIVO_HTTP_CA_FILE: a PEM file of certificate authorities trusted in place of the system's (a
// private server's own CA), read once; peers and host names are checked against it all the same.
const std::optional<std::string>& trusted_ca_file() {
  static const std::optional<std::string> file = env::non_blank(ProcessEnv::instance(), "SIVO_HTTP_CA_FILE");
  return file;
}

std::string_view kind_text(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::bad_url:
      return "bad URL";
    case HttpErrorKind::dns:
      return "DNS lookup failed";
    case HttpErrorKind::connect_refused:
      return "connection refused";
    case HttpErrorKind::connect_failed:
      return "connection failed";
    case HttpErrorKind::connect_timeout:
      return "connect timed out";
    case HttpErrorKind::tls:
      return "TLS failure";
    case HttpErrorKind::send_failed:
      return "sending the request failed";
    case HttpErrorKind::first_byte_timeout:
      return "first-byte timeout";
    case HttpErrorKind::idle_timeout:
      return "idle timeout";
    case HttpErrorKind::total_timeout:
      return "request timed out";
    case HttpErrorKind::stream_dropped:
      return "connection dropped while reading the body";
    case HttpErrorKind::cancelled:
      return "request cancelled";
    case HttpErrorKind::http_status:
      return "HTTP status";
    case HttpErrorKind::body_too_large:
      return "answer too large";
    case HttpErrorKind::blocked:
      return "address refused";
    case HttpErrorKind::other:
      return "request failed";
  }
  return "request failed";
}

HttpError make_error(HttpErrorKind kind, std::string_view detail) {
  HttpError e;
  e.kind = kind;
  e.message = detail.empty() ? std::string(kind_text(kind)) : fmt::format("{}: {}", kind_text(kind), detail);
  return e;
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

// The token of an "Authorization: Bearer <token>" header among `headers`; empty when none.
std::string_view bearer_of(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() != 13 || !std::ranges::equal(name, std::string_view("authorization"), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      continue;
    std::string_view v = text::trim(value);
    if (v.size() > 7 && std::ranges::equal(v.substr(0, 7), std::string_view("bearer "), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      return text::trim(v.substr(7));
  }
  return {};
}

HttpErrorKind classify_curl(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::bad_url;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::dns;
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? HttpErrorKind::connect_refused : HttpErrorKind::connect_failed;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::connect_timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpErrorKind::tls;
    case CURLE_SEND_ERROR:
      return HttpErrorKind::send_failed;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpErrorKind::stream_dropped;
    default:
      return HttpErrorKind::other;
  }
}

}  // namespace

std::string_view http_error_kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::bad_url:
      return "bad_url";
    case HttpErrorKind::dns:
      return "dns";
    case HttpErrorKind::connect_refused:
      return "connect_refused";
    case HttpErrorKind::connect_failed:
      return "connect_failed";
    case HttpErrorKind::connect_timeout:
      return "connect_timeout";
    case HttpErrorKind::tls:
      return "tls";
    case HttpErrorKind::send_failed:
      return "send_failed";
    case HttpErrorKind::first_byte_timeout:
      return "first_byte_timeout";
    case HttpErrorKind::idle_timeout:
      return "idle_timeout";
    case HttpErrorKind::total_timeout:
      return "total_timeout";
    case HttpErrorKind::stream_dropped:
      return "stream_dropped";
    case HttpErrorKind::cancelled:
      return "cancelled";
    case HttpErrorKind::http_status:
      return "http_status";
    case HttpErrorKind::body_too_large:
      return "body_too_large";
    case HttpErrorKind::blocked:
      return "blocked";
    case HttpErrorKind::other:
      return "other";
  }
  return "other";
}

bool HttpError::is_timeout() const {
  return kind == HttpErrorKind::connect_timeout || kind == HttpErrorKind::first_byte_timeout ||
         kind == HttpErrorKind::idle_timeout || kind == HttpErrorKind::total_timeout;
}

bool HttpError::is_connect() const {
  return kind == HttpErrorKind::connect_refused || kind == HttpErrorKind::connect_failed ||
         kind == HttpErrorKind::connect_timeout || kind == HttpErrorKind::dns || kind == HttpErrorKind::tls;
}

bool HttpError::is_retryable_transport() const {
  return is_timeout() || is_connect() || kind == HttpErrorKind::send_failed ||
         kind == HttpErrorKind::stream_dropped;
}

std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

bool is_loopback_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  auto rest = url.substr(scheme_end + 3);
  auto at = rest.find_first_of("/?#");
  auto authority = rest.substr(0, at);
  if (auto cred = authority.rfind('@'); cred != std::string_view::npos)
    authority = authority.substr(cred + 1);
  std::string_view host;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  auto h = text::ascii_lower(host);
  bool dotted_digits = !h.empty() && h.find_first_not_of("0123456789.") == std::string::npos;
  return h == "localhost" || h == "[::1]" || (dotted_digits && h.starts_with("127."));
}

// Control values shared between a caller and the loop thread.
struct TransferControl {
  std::atomic<bool> cancel{false};
  std::atomic<int64_t> idle_ns{-1};  // -1: no idle limit
};

class HttpClient::Loop {
 public:
  explicit Loop(const Clock& clock) : clock_(clock) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("libcurl could not set up a transfer loop");
    thread_ = std::thread([this] { run(); });
  }

  ~Loop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  void submit(HttpRequest request, HttpCallbacks callbacks, std::shared_ptr<TransferControl> control) {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->callbacks = std::move(callbacks);
    t->control = std::move(control);
    if (t->request.idle_timeout) t->control->idle_ns.store(t->request.idle_timeout->count());
    {
      std::lock_guard lock(mutex_);
      if (stop_) {
        complete(*t, make_error(HttpErrorKind::cancelled, "client shutting down"));
        return;
      }
      pending_.push_back(std::move(t));
    }
    cv_.notify_all();
    curl_multi_wakeup(multi_);
  }

  void wakeup() { curl_multi_wakeup(multi_); }

  size_t active() const {
    std::lock_guard lock(mutex_);
    return active_count_ + pending_.size();
  }

 private:
  struct Transfer {
    HttpRequest request;
    HttpCallbacks callbacks;
    std::shared_ptr<TransferControl> control;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    size_t body_bytes = 0;
    bool too_large = false;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::chrono::steady_clock::time_point started;
    std::optional<std::chrono::steady_clock::time_point> head_at;
    std::optional<std::chrono::steady_clock::time_point> first_byte_at;
    std::optional<std::chrono::steady_clock::time_point> last_byte_at;
    HttpHead head;
    bool head_sent = false;
    bool finished = false;
    bool held = false;  // paused by the consumer's back-pressure
    const Clock* clock = nullptr;
  };

  static void complete(Transfer& t, std::optional<HttpError> error) {
    if (t.finished) return;
    t.finished = true;
    if (t.callbacks.on_done) t.callbacks.on_done(std::move(error));
  }

  static void send_head(Transfer& t) {
    if (t.head_sent) return;
    t.head_sent = true;
    t.head_at = t.clock->steady_now();
    if (t.callbacks.on_head) t.callbacks.on_head(t.head);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t.head.headers.clear();
      auto space = line.find(' ');
      t.head.status =
          space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    } else if (line.empty()) {
      bool redirect_followed = t.request.follow_redirects && t.head.status >= 300 && t.head.status < 400;
      if (t.head.status >= 200 && !redirect_followed) send_head(t);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t.head.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(text::trim(line.substr(colon + 1))));
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.callbacks.accepting && !t.callbacks.accepting()) {
      // libcurl keeps this piece and hands it over again once the transfer is resumed.
      t.held = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t.request.max_body_bytes && t.body_bytes + size * count > *t.request.max_body_bytes) {
      t.too_large = true;
      return 0;  // libcurl ends the transfer with a write error
    }
    t.body_bytes += size * count;
    send_head(t);
    auto now = t.clock->steady_now();
    if (!t.first_byte_at) t.first_byte_at = now;
    t.last_byte_at = now;
    if (t.callbacks.on_chunk) t.callbacks.on_chunk(std::string_view(data, size * count));
    return size * count;
  }

  bool configure(Transfer& t) {
    t.clock = &clock_;
    t.easy = curl_easy_init();
    if (!t.easy) return false;
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Loop::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Loop::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (t.request.pinned_key.empty()) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    } else {
      // The key is checked instead of a chain: libcurl ends the handshake before anything is
      // sent when the server shows another key.
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(e, CURLOPT_PINNEDPUBLICKEY, t.request.pinned_key.c_str());
      curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    }
    if (const std::optional<std::string>& ca = trusted_ca_file())
      curl_easy_setopt(e, CURLOPT_CAINFO, ca->c_str());
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A pinned request goes to the pinned server only, never on to where it points.
    if (t.request.follow_redirects && t.request.pinned_key.empty()) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    // libcurl honours http_proxy even for loopback addresses; our own lanes must never be proxied.
    if (is_loopback_url(t.request.url) || t.request.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    if (t.request.no_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (!t.request.unix_socket.empty()) {
      curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, t.request.unix_socket.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
    if (!t.request.resolve.empty()) {
      for (const auto& entry : t.request.resolve)
        t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
      curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list);
    }
    if (t.request.decode_content) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (t.request.receive_buffer_bytes)
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(*t.request.receive_buffer_bytes));
    if (t.request.connect_timeout) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.request.connect_timeout->count()));
    }
    if (t.request.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (t.request.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (t.request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.request.method.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
    }
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    for (const auto& [name, value] : t.request.headers) {
      // A line break inside a header would smuggle another header into the request.
      if (name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        continue;
      }
      auto line = value.empty() ? name + ";" : name + ": " + value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    t.started = clock_.steady_now();
    return true;
  }

  void release(Transfer& t) {
    if (t.easy) {
      curl_multi_remove_handle(multi_, t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.header_list) {
      curl_slist_free_all(t.header_list);
      t.header_list = nullptr;
    }
    if (t.resolve_list) {
      curl_slist_free_all(t.resolve_list);
      t.resolve_list = nullptr;
    }
  }

  std::optional<HttpError> watchdog(const Transfer& t) {
    if (t.control->cancel.load() || (t.request.cancel && t.request.cancel->is_cancelled())) {
      return make_error(HttpErrorKind::cancelled, "");
    }
    auto now = clock_.steady_now();
    auto ms = [](Clock::Duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    if (t.request.total_timeout && now - t.started > *t.request.total_timeout) {
      return make_error(HttpErrorKind::total_timeout,
                        fmt::format("no complete answer after {}ms", ms(now - t.started)));
    }
    // A transfer held for its consumer is waiting on us, not on the peer.
    if (t.held) return std::nullopt;
    if (!t.first_byte_at && t.request.first_byte_timeout && now - t.started > *t.request.first_byte_timeout) {
      return make_error(HttpErrorKind::first_byte_timeout,
                        fmt::format("no body byte after {}ms", ms(now - t.started)));
    }
    int64_t idle_ns = t.control->idle_ns.load();
    if (idle_ns >= 0) {
      auto since = t.last_byte_at.value_or(t.head_at.value_or(t.started));
      if (now - since > Clock::Duration(idle_ns)) {
        return make_error(HttpErrorKind::idle_timeout, fmt::format("no bytes for {}ms", ms(now - since)));
      }
    }
    return std::nullopt;
  }

  void finish_with_result(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
      send_head(t);
      complete(t, std::nullopt);
      return;
    }
    if (t.too_large) {
      complete(t, make_error(HttpErrorKind::body_too_large,
                             fmt::format("more than {} bytes", *t.request.max_body_bytes)));
      return;
    }
    long os_errno = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
    std::string detail =
        t.error_buffer[0] ? std::string(t.error_buffer) : std::string(curl_easy_strerror(code));
    complete(t, make_error(classify_curl(code, os_errno), detail));
  }

  void run() {
    std::list<std::unique_ptr<Transfer>> active;
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> incoming;
      {
        std::unique_lock lock(mutex_);
        if (active.empty()) cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
        if (stop_) break;
        incoming.swap(pending_);
        active_count_ = active.size() + incoming.size();
      }
      for (auto& t : incoming) {
        if (!t->request.pinned_key.empty() && !is_https_url(t->request.url)) {
          complete(*t, make_error(HttpErrorKind::tls, "a pinned key is checked only over https"));
          continue;
        }
        if (!configure(*t)) {
          complete(*t, make_error(HttpErrorKind::other, "could not create a transfer"));
          release(*t);
          continue;
        }
        curl_multi_add_handle(multi_, t->easy);
        active.push_back(std::move(t));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        if (t) finish_with_result(*t, msg->data.result);
      }
      bool resumed = false;
      for (auto& t : active) {
        if (t->finished || !t->held || !t->callbacks.accepting()) continue;
        t->held = false;
        resumed = true;
        // The idle limit counts from the resume: the peer was not silent while we held it.
        t->last_byte_at = clock_.steady_now();
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      for (auto& t : active) {
        if (t->finished) continue;
        if (auto error = watchdog(*t)) complete(*t, std::move(*error));
      }
      for (auto it = active.begin(); it != active.end();) {
        if ((*it)->finished) {
          release(**it);
          it = active.erase(it);
        } else {
          ++it;
        }
      }
      {
        std::lock_guard lock(mutex_);
        active_count_ = active.size();
      }
      // A resumed transfer's socket joins the poll set only after the next perform: go round at once
      // instead of sleeping a tick on every resume.
      if (!active.empty() && !resumed)
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(kTick.count()), nullptr);
    }
    for (auto& t : active) {
      complete(*t, make_error(HttpErrorKind::cancelled, "client shutting down"));
      release(*t);
    }
    std::lock_guard lock(mutex_);
    for (auto& t : pending_) complete(*t, make_error(HttpErrorKind::cancelled, "client shutting down"));
    pending_.clear();
  }

  const Clock& clock_;
  CURLM* multi_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Transfer>> pending_;
  size_t active_count_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

namespace {

// The pull side of a request: the loop thread fills it, one consumer drains it.
class PulledStream final : public HttpStream {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<HttpHead> head;
    std::deque<std::string> chunks;
    bool done = false;
    std::optional<HttpError> error;
    std::optional<std::chrono::steady_clock::time_point> first_byte, last_byte;
  };

  PulledStream(std::shared_ptr<State> state, std::shared_ptr<TransferControl> control,
               std::function<void()> wake, const Clock& clock)
      : state_(std::move(state)), control_(std::move(control)), wake_(std::move(wake)), clock_(clock) {}

  ~PulledStream() override { cancel(); }

  std::expected<HttpHead, HttpError> wait_head() override {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->head.has_value() || state_->done; });
    if (state_->head) return *state_->head;
    return std::unexpected(state_->error.value_or(make_error(HttpErrorKind::other, "no answer")));
  }

  Event next() override {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return !state_->chunks.empty() || state_->done; });
    if (!state_->chunks.empty()) {
      // Hand over everything queued at once: fewer wake-ups when the consumer falls behind.
      std::string bytes = std::move(state_->chunks.front());
      state_->chunks.pop_front();
      while (!state_->chunks.empty()) {
        bytes += state_->chunks.front();
        state_->chunks.pop_front();
      }
      return Chunk{std::move(bytes)};
    }
    if (state_->error) return *state_->error;
    return End{};
  }

  std::optional<Event> next_within(Clock::Duration limit) override {
    const auto until = clock_.steady_now() + limit;
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (!state_->chunks.empty() || state_->done) break;
      if (clock_.steady_now() >= until) return std::nullopt;
      state_->cv.wait_for(lock, HttpClient::kTick);
    }
    lock.unlock();
    return next();
  }

  void set_idle_timeout(std::optional<Clock::Duration> limit) override {
    control_->idle_ns.store(limit ? limit->count() : -1);
  }

  void cancel() override {
    control_->cancel.store(true);
    wake_();
  }

  std::optional<std::chrono::steady_clock::time_point> first_byte_at() const override {
    std::lock_guard lock(state_->mutex);
    return state_->first_byte;
  }
  std::optional<std::chrono::steady_clock::time_point> last_byte_at() const override {
    std::lock_guard lock(state_->mutex);
    return state_->last_byte;
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<TransferControl> control_;
  std::function<void()> wake_;
  const Clock& clock_;
};

}  // namespace

struct HttpClient::BearerPins {
  mutable std::mutex mutex;
  std::map<std::string, std::string, std::less<>> pins;  // token -> pin
};

HttpClient::HttpClient(const Clock& clock, HttpClientSettings settings)
    : clock_(clock),
      settings_(settings),
      loop_(std::make_unique<Loop>(clock)),
      bearer_pins_(std::make_unique<BearerPins>()) {}

HttpRequest HttpClient::with_settings(HttpRequest request) const {
  if (!request.connect_timeout) request.connect_timeout = settings_.connect_timeout;
  if (!request.idle_timeout) request.idle_timeout = settings_.read_timeout;
  if (const std::string_view bearer = bearer_of(request.headers); !bearer.empty())
    if (std::string pin = bearer_pin(bearer); !pin.empty()) request.pinned_key = std::move(pin);
  return request;
}

void HttpClient::pin_bearer(const std::string& token, const std::string& pin) {
  if (token.empty()) return;
  std::lock_guard lock(bearer_pins_->mutex);
  if (pin.empty())
    bearer_pins_->pins.erase(token);
  else
    bearer_pins_->pins[token] = pin;
}

std::string HttpClient::bearer_pin(std::string_view token) const {
  std::lock_guard lock(bearer_pins_->mutex);
  const auto it = bearer_pins_->pins.find(token);
  return it == bearer_pins_->pins.end() ? std::string() : it->second;
}

HttpClient::~HttpClient() = default;

size_t HttpClient::active_requests() const { return loop_->active(); }

void HttpClient::wake() { loop_->wakeup(); }

void HttpClient::start(HttpRequest request, HttpCallbacks callbacks) {
  loop_->submit(with_settings(std::move(request)), std::move(callbacks), std::make_shared<TransferControl>());
}

std::unique_ptr<HttpStream> HttpClient::open(HttpRequest request) {
  auto state = std::make_shared<PulledStream::State>();
  auto control = std::make_shared<TransferControl>();
  const Clock* clock = &clock_;
  HttpCallbacks callbacks;
  callbacks.on_head = [state](const HttpHead& head) {
    {
      std::lock_guard lock(state->mutex);
      state->head = head;
    }
    state->cv.notify_all();
  };
  callbacks.on_chunk = [state, clock](std::string_view bytes) {
    auto now = clock->steady_now();
    {
      std::lock_guard lock(state->mutex);
      if (!state->first_byte) state->first_byte = now;
      state->last_byte = now;
      state->chunks.emplace_back(bytes);
    }
    state->cv.notify_all();
  };
  callbacks.on_done = [state](std::optional<HttpError> error) {
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->error = std::move(error);
    }
    state->cv.notify_all();
  };
  loop_->submit(with_settings(std::move(request)), std::move(callbacks), control);
  Loop* loop = loop_.get();
  return std::make_unique<PulledStream>(
      state, control, [loop] { loop->wakeup(); }, clock_);
}

std::expected<HttpResponse, HttpError> HttpClient::fetch(HttpRequest request) {
  auto stream = open(std::move(request));
  auto head = stream->wait_head();
  if (!head) return std::unexpected(head.error());
  HttpResponse response{std::move(*head), {}};
  for (;;) {
    auto event = stream->next();
    if (auto* chunk = std::get_if<HttpStream::Chunk>(&event)) {
      response.body += chunk->bytes;
    } else if (auto* error = std::get_if<HttpError>(&event)) {
      return std::unexpected(std::move(*error));
    } else {
      return response;
    }
  }
}

std::expected<HttpResponse, HttpError> HttpClient::fetch_ok(HttpRequest request) {
  auto response = fetch(std::move(request));
  if (!response) return response;
  if (response->head.status < 200 || response->head.status > 299) {
    HttpError e = make_error(HttpErrorKind::http_status, fmt::format("status {}", response->head.status));
    e.status = response->head.status;
    e.body = std::move(response->body);
    return std::unexpected(std::move(e));
  }
  return response;
}

}  // namespace sivo
