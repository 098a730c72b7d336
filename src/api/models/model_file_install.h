// Model files fetched from the hub outside the store route, on the one download job: the desktop
// window's download command (progress events to the page, the file checked against the size and
// SHA-256 the hub announces) and the chat's model installer (every file of a pack in turn, told as
// short chat messages). Both ask the hub first with a HEAD of the file's address, left
// unfollowed, whose X-Linked-Size and X-Linked-ETag name the file's size and digest.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/model_download_job.h"
#include "api/models/models_deps.h"
#include "http/event_stream.h"

namespace sivo::api::models {

// What the hub says of a file before it is fetched.
struct HubFileProbe {
  std::optional<std::string> error;  // no answer: the client's error text
  int status = 0;
  std::optional<uint64_t> size;
  std::string sha256;  // lower-case hex; empty when not announced
};

// The digest an X-Linked-ETag value names: trimmed of blanks and double quotes, lower-cased, when
// it is then 64 hexadecimal digits.
std::optional<std::string> linked_sha256(std::string_view etag);
// HEAD of `url` (not followed): the status, X-Linked-Size (else a 2xx answer's Content-Length)
// and the X-Linked-ETag digest, asked as `user_agent`. Blocking.
HubFileProbe probe_hub_file(HttpClient& client, const std::string& url, std::chrono::milliseconds limit,
                            const std::string& user_agent = "Sivo/1.0");

// Runs the job and hands each of its lines, parsed (null when not JSON), to `on_line` until the
// job has ended; the job goes on while a line is being handled (its progress lines are dropped for
// a slow handler, never its last one).
using JobLineHandler = std::function<boost::asio::awaitable<void>(nlohmann::json)>;
boost::asio::awaitable<void> run_job_reading_lines(ModelDownloadJob job, DownloadSleep sleep,
                                                   JobLineHandler on_line);

// The desktop window's download of one file: `url` must be an address of the hub, `filename` a
// safe relative path in the models folder; the bytes go to "<filename>.tmp" and the file gets its
// name once its size and digest match what the hub announced. Each progress record (filename,
// downloaded_mb, total_mb, percent, done, error, speed_mbps) goes to `emit`. Runs as a task of the
// node's runner and blocks the calling thread until it has ended; the error text, or none.
using DownloadProgressSink = std::function<void(const nlohmann::ordered_json&)>;
std::optional<std::string> desktop_download_model(const ModelsDeps& deps, const std::string& url,
                                                  const std::string& filename, DownloadProgressSink emit);

// One file of a model pack.
struct ModelFileSpec {
  std::string filename;  // in the models folder; also the name the messages use
  std::string model_ref;  // "hf:" and the repository, or the repository
  std::optional<std::string> remote_filename;
  uint64_t size_bytes = 0;  // for the sizes the messages show
};

// "{n} MB" below 1 GiB, else "{n.n} GB".
std::string install_size_text(uint64_t bytes);

// Whether a file's next progress line is due: its first, or more than 4 whole seconds after the
// last one (so at least 5 s apart while the job reports twice a second).
bool install_progress_line_due(std::optional<std::chrono::steady_clock::time_point> last,
                               std::chrono::steady_clock::time_point now);

struct ChatInstallerDeps {
  std::filesystem::path models_dir;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<server::ModelDownloadSlot> slot;
  HubOrigins hub;
  http::BlockingPool* pool = nullptr;
  DownloadSleep sleep;
  std::chrono::milliseconds head_limit{8'000};
  DownloadPolicy policy;
};

// Brings every file of the pack into the models folder in order, fetching only those missing or
// empty, and tells what it does through `messages`; it stops at the first file that cannot be had.
boost::asio::awaitable<void> install_model_files_for_chat(std::string pack_name, std::vector<ModelFileSpec> files,
                                                          http::EventSender messages, ChatInstallerDeps deps);

// A media model pack picked in the chat: every file the pack table lists for `pack_id`, fetched
// into the models folder by the chat installer above from the node's hub, each message handed to
// `tell` as it comes. False, with nothing told, when no pack has that id.
using InstallerTell = std::function<boost::asio::awaitable<void>(std::string)>;
boost::asio::awaitable<bool> install_media_pack_for_chat(ModelsDeps deps, std::string pack_id,
                                                         InstallerTell tell);

// The same installer for any list of files under a title, each message handed to `tell`.
boost::asio::awaitable<void> install_files_for_chat(ModelsDeps deps, std::string title,
                                                    std::vector<ModelFileSpec> files, InstallerTell tell);

}  // namespace sivo::api::models
