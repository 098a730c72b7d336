// The model file download job: one file from the model hub into the models folder. It follows
// the hub's redirects by hand (each address checked), resumes a partial file when its sidecar
// record still matches the remote file, hashes the bytes as it writes them, retries only what a
// retry can mend (transport failures, stalls, short bodies, 408, 429 and 5xx answers), and
// installs the file by a rename once its size and SHA-256 match. Its progress goes out as JSON
// lines: progress lines are dropped for a reader that is behind (the next one carries the news),
// the last line waits a bounded time, and a reader that left never holds up the transfer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "http/event_stream.h"
#include "server/model_download_slot.h"

namespace sivo::http {
class BlockingPool;
}

namespace sivo::api::models {

// Where the hub is and which hosts its downloads may be redirected to.
struct HubOrigins {
  std::string origin = "https://huggingface.co";  // API and web pages, no trailing "/"
  std::string host;                               // the origin's host name
  // An address is allowed when it is https on the origin's host or a subdomain of one of these,
  // or, for a loopback origin (a test hub), plain http on the loopback address.
  std::vector<std::string> download_domains = {"huggingface.co", "hf.co"};
  bool loopback = false;
};

// SIVO_HUB_ORIGIN when it is an https origin or an http origin on the loopback address; else the
// real hub.
HubOrigins hub_origins_from_env();
// Whether a download may go to `url`.
bool download_address_allowed(const HubOrigins& hub, std::string_view url);
// `location` resolved against `base` (absolute, or a path on base's origin).
std::string resolve_location(std::string_view base, std::string_view location);

struct DownloadPolicy {
  uint32_t max_attempts = 8;
  std::chrono::milliseconds stall{30'000};
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds head{30'000};
  int max_redirects = 5;
  // The wait before attempt n + 1 after attempt n failed: min(2^(n-1), 30) seconds.
  std::function<std::chrono::milliseconds(uint32_t failed_attempt)> backoff;
  std::chrono::milliseconds progress_spacing{500};
  std::chrono::milliseconds last_line_wait{5'000};
};

std::chrono::milliseconds default_download_backoff(uint32_t failed_attempt);

// Whose words the job's failures are in: the store route's, or the desktop window's download
// command, which tells the page its own sentences.
enum class DownloadWording { store, desktop };

struct ModelDownloadJob {
  std::string download_id;
  std::string model_id;
  std::string repository;
  std::string remote_name;
  std::string filename;  // the local name
  std::string url;
  std::filesystem::path dest_path;
  std::filesystem::path partial_path;
  std::filesystem::path sidecar_path;
  uint64_t expected_size = 0;   // 0: unknown
  std::string expected_sha256;  // lower-case hex; empty: unknown
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<server::ModelDownloadSlot> slot;
  std::shared_ptr<server::DownloadStop> stop;
  http::EventSender lines;
  HubOrigins hub;
  DownloadPolicy policy;
  http::BlockingPool* pool = nullptr;  // hashing a partial file on resume; inline when none
  std::string user_agent = "Sivo/1.0";
  DownloadWording wording = DownloadWording::store;
};

// Sleeps the given time; false when the task was cancelled meanwhile.
using DownloadSleep = std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds)>;

// The job's body: sends its lines, installs the file or not, and clears the slot at the end.
boost::asio::awaitable<void> run_model_download_job(ModelDownloadJob job, DownloadSleep sleep);

// The length of a regular file, not following a link; 0 when missing or anything else.
uint64_t regular_file_size(const std::filesystem::path& path);

// The total a Content-Range value names ("bytes a-b/total" or "bytes */total"); none otherwise.
std::optional<uint64_t> parse_content_range_total(std::optional<std::string_view> value);

}  // namespace sivo::api::models
