#include "api/media/voice_routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/common/json_body.h"
#include "chat/prompt/prompt_sources.h"
#include "chat/turn/voice_transcription.h"
#include "core/json.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "http/multipart_reader.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::media_routes {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::json;

http::Response detail(int status, std::string text) {
  return http::Response::json(status, dump_json(json{{"detail", std::move(text)}}));
}

// The clip of the form's part named "file" (the last one that read whole), with its file name;
// an error when a file part could not be read; none when the form holds no such part. A form the
// reader gives up on elsewhere ends there.
struct FormClip {
  std::optional<std::string> bytes;
  std::optional<std::string> file_name;
  std::optional<std::string> read_error;
};

FormClip read_clip_part(const http::Request& request) {
  FormClip out;
  const auto boundary = http::multipart_boundary(request.headers.get("content-type").value_or(""));
  if (!boundary) return out;
  bool in_file = false;
  std::string data;
  std::optional<std::string> name;
  http::MultipartReader::Handler handler;
  handler.on_part = [&](const http::MultipartPartHead& head) {
    in_file = head.name == "file";
    data.clear();
    name = head.filename;
  };
  handler.on_data = [&](std::string_view piece) {
    if (in_file) data.append(piece);
  };
  handler.on_part_end = [&] {
    if (!in_file) return;
    out.bytes = std::move(data);
    out.file_name = name;
    in_file = false;
  };
  http::MultipartReader reader(*boundary, std::move(handler));
  Status fed = reader.feed(request.body);
  if (fed) fed = reader.finish();
  if (!fed && in_file) out.read_error = fed.error().message;
  return out;
}

// The clip in a new private folder of the node's temporary folder, in a file made for it alone.
Result<fs::path> save_clip(server::AppState& state, const std::string& bytes, const std::string& extension) {
  const std::optional<fs::path> data = chat::node_data_folder(state);
  if (!data) return std::unexpected(Error{"the node has no data folder"});
  auto root = ensure_private_temp_root(*data);
  if (!root) return std::unexpected(root.error());
  auto folder = make_private_temp_dir(*root, "sivo-voice-");
  if (!folder) return std::unexpected(folder.error());
  const fs::path path = *folder / ("sivo_voice" + extension);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(Error{std::strerror(errno)});
  for (size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string error = std::strerror(errno);
      ::close(fd);
      std::error_code ignored;
      fs::remove_all(*folder, ignored);
      return std::unexpected(Error{error});
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

awaitable<http::Response> post_transcribe(http::Request& request, server::AppState& state) {
  FormClip clip = read_clip_part(request);
  if (clip.read_error) co_return detail(400, "Could not read upload: " + *clip.read_error);
  if (!clip.bytes) co_return detail(400, "file upload is required");
  const std::string extension = voice_clip_extension_of(clip.file_name);
  auto saved = co_await server::run_blocking_work(state, [&] { return save_clip(state, *clip.bytes, extension); });
  if (!saved) co_return detail(400, "file upload is required");
  const fs::path folder = saved->parent_path();
  auto heard =
      co_await chat::transcribe_voice_locally(server::blocking_pool_of(state), *saved, folder.parent_path());
  co_await server::run_blocking_work(state, [&] {
    std::error_code ignored;
    return fs::remove_all(folder, ignored);
  });
  if (!heard) co_return detail(503, heard.error().message);
  co_return http::Response::json(200, dump_json(json{{"text", heard->text}, {"language", heard->language}}));
}

awaitable<http::Response> post_voice_command(http::Request& request, server::AppState&) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  // The first of the two keys that is present decides.
  const json* said = nullptr;
  for (const char* key : {"transcript", "text"})
    if (auto it = body.find(key); body.is_object() && it != body.end()) {
      said = &*it;
      break;
    }
  if (!said || !said->is_string() || text::trim(said->get_ref<const std::string&>()).empty())
    co_return http::Response::json(200, dump_json(json{{"error", "transcript required"}}));
  co_return http::Response::json(
      200, dump_json(json{{"mode", "chat"}, {"transcript", std::string(text::trim(said->get_ref<const std::string&>()))}}));
}

}  // namespace

std::string voice_clip_extension_of(std::optional<std::string_view> file_name) {
  const std::string name(file_name.value_or("voice.webm"));
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return ".webm";
  const std::string ext = text::ascii_lower(std::string_view(name).substr(dot + 1));
  if (ext.empty() || ext.size() > 8) return ".webm";
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return ".webm";
  return "." + ext;
}

server::RouteTable voice_routes() {
  using server::RouteAccess;
  return {
      // The clip is read by the recogniser on this machine; the answer waits for it.
      {.method = "POST", .path = "/tools/audio/transcribe", .handler = post_transcribe, .access = RouteAccess::token},
      {.method = "POST", .path = "/api/voice/command", .handler = post_voice_command, .access = RouteAccess::token},
  };
}

}  // namespace sivo::api::media_routes
