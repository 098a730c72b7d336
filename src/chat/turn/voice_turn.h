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

// The transcript the turn answers, or none when the frame ended here (its event was sent). The
// clip is kept in `node`'s private temporary folder and heard by its local recogniser; a key of a
// spoken provider sentence is taken out of the transcript before it is echoed or answered: the key
// waits for the run that adds the provider, which stores it sealed.
boost::asio::awaitable<std::optional<std::string>> run_voice_turn(ChatSocketSession& session,
                                                                  const WsIn& frame, server::AppState& node);

}  // namespace sivo::chat
