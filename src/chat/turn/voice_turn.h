// Spoken turns on the chat socket: a "voice_audio" frame's clip is decoded, written to a file of
// its own in the node's private temporary folder, transcribed on this machine
// (transcribe_voice_locally) and deleted; the transcript is echoed to the client
// as "voice_user_text" and becomes the turn's message. Every failure ends the frame with one event.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chat/turn/chat_socket_session.h"
#include "chat/turn/off_io.h"
#include "chat/turn/voice_transcription.h"
#include "core/result.h"

namespace sivo::chat {

// Fewer decoded bytes than this are noise: the client may listen again.
inline constexpr size_t kMinVoiceClipBytes = 128;

// ".ogg", ".wav", ".m4a" or ".webm" by what the MIME type contains.
std::string_view voice_clip_extension(std::string_view mime);
// "sivo_voice_ws_<unix seconds>_<short sha-256 of the data>" + extension.
std::string voice_clip_name(int64_t unix_seconds, std::string_view trimmed_data, std::string_view extension);

struct VoiceTurnServices {
  // The node's private temporary folder; an error when it cannot be made.
  std::function<Result<std::filesystem::path>()> temp_root;
  // Transcribes the clip file, with the private temporary folder as its scratch folder; the error
  // text on failure.
  std::function<boost::asio::awaitable<Result<VoiceTranscript>>(std::filesystem::path clip,
                                                                std::filesystem::path scratch_root)>
      transcribe;
  // Runs a blocking step (the clip's writing and removal) on the node\'s blocking pool; none: inline.
  BlockingSteps off_io;
  std::function<int64_t()> unix_seconds;
};

// The transcript the turn answers, or none when the frame ended here (its event was sent).
boost::asio::awaitable<std::optional<std::string>> run_voice_turn(ChatSocketSession& session,
                                                                  const WsIn& frame,
                                                                  const VoiceTurnServices& services);

}  // namespace sivo::chat
