#include "chat/turn/voice_turn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "chat/prompt/prompt_sources.h"
#include "chat/turn/off_io.h"
#include "chat/turn/turn_event_objects.h"
#include "core/base64.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "operator/door/run.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using ordered = nlohmann::ordered_json;

// Writes the bytes to a new file; an existing file of that name is an error, never reused.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string error = std::strerror(errno);
      ::close(fd);
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      return fail(error);
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    const std::string error = std::strerror(errno);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return fail(error);
  }
  return {};
}

ordered voice_response(const std::string& text, bool no_audio) {
  ordered e;
  e["type"] = "voice_response";
  e["text"] = text;
  if (no_audio) e["no_audio"] = true;
  e["final"] = true;
  return e;
}


}  // namespace

std::string_view voice_clip_extension(std::string_view mime) {
  if (mime.find("ogg") != std::string_view::npos) return ".ogg";
  if (mime.find("wav") != std::string_view::npos) return ".wav";
  if (mime.find("mp4") != std::string_view::npos || mime.find("m4a") != std::string_view::npos) return ".m4a";
  return ".webm";
}

std::string voice_clip_name(int64_t unix_seconds, std::string_view trimmed_data, std::string_view extension) {
  const std::string digest = server::auth::sha256({trimmed_data});
  std::string hex;
  for (size_t i = 0; i < 8 && i < digest.size(); ++i)
    hex += fmt::format("{:02x}", static_cast<unsigned char>(digest[i]));
  return fmt::format("sivo_voice_ws_{}_{}{}", unix_seconds, hex, extension);
}

namespace {

// What the recogniser heard in the clip, with a spoken provider key taken out.
boost::asio::awaitable<Result<VoiceTranscript>> hear_without_provider_key(
    server::AppState& node, int64_t account_id, std::filesystem::path clip,
    std::filesystem::path scratch_root) {
  boost::asio::awaitable<Result<VoiceTranscript>> hearing =
      transcribe_voice_locally(server::blocking_pool_of(node), std::move(clip), std::move(scratch_root));
  Result<VoiceTranscript> heard = co_await std::move(hearing);
  if (heard)
    heard->text = operator_::operator_state(node).held_provider_keys.take_key_out(account_id, heard->text);
  co_return heard;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> run_voice_turn(ChatSocketSession& session,
                                                                  const WsIn& frame, server::AppState& node) {
  // The clip's writing and removal run on the node's blocking pool.
  const struct { BlockingSteps off_io; } services{BlockingSteps{&node}};
  const std::string data(text::trim(frame.data.value_or("")));
  if (data.empty()) {
    co_await send_session_event(session, voice_response("", true));
    co_return std::nullopt;
  }
  const Result<std::string> clip = base64_decode_lenient(data);
  if (!clip) {
    co_await send_session_event(
        session, voice_response("I could not read that audio packet: " + clip.error().message, false));
    co_return std::nullopt;
  }
  if (clip->size() < kMinVoiceClipBytes) {
    co_await send_session_event(session, typed_event("voice_ready"));
    co_return std::nullopt;
  }
  // The clip goes to the node's private temporary folder, in a file created for it alone.
  const int64_t now = unix_seconds(node.auth.clock->system_now());
  const std::string name = voice_clip_name(now, data, voice_clip_extension(frame.mime.value_or("")));
  std::filesystem::path root;
  std::filesystem::path path;
  std::optional<std::string> save_error;
  std::function<void()> save = [&] {
    const std::optional<std::filesystem::path> data = node_data_folder(node);
    Result<std::filesystem::path> made =
        data ? ensure_private_temp_root(*data) : fail("the node has no data folder");
    if (!made) {
      save_error = made.error().message;
      return;
    }
    root = *made;
    path = root / name;
    if (Status written = write_new_file(path, *clip); !written) save_error = written.error().message;
  };
  co_await run_step_off_io(services, std::move(save));
  if (save_error) {
    co_await send_session_event(session,
                                voice_response("I could not save the audio turn: " + *save_error, false));
    co_return std::nullopt;
  }
  boost::asio::awaitable<Result<VoiceTranscript>> transcribing =
      hear_without_provider_key(node, session.ctx.account_id, path, root);
  Result<VoiceTranscript> transcript = co_await std::move(transcribing);
  std::function<void()> remove_clip = [&] {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  };
  co_await run_step_off_io(services, std::move(remove_clip));
  if (!transcript) {
    co_await send_session_event(
        session, voice_response("I could not transcribe that locally: " + transcript.error().message, false));
    co_return std::nullopt;
  }
  const std::string text(text::trim(transcript->text));
  if (text.empty()) {
    co_await send_session_event(session, typed_event("voice_ready"));
    co_return std::nullopt;
  }
  ordered echo = typed_event("voice_user_text");
  echo["text"] = text;
  echo["language"] = transcript->language;
  co_await send_session_event(session, echo);
  co_return text;
}

}  // namespace sivo::chat
