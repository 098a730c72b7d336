// What a watched clip says, read from its 16 kHz mono WAV track: first by the node's speech lane
// (our own engine on a speech-recognition model and its projector, started on demand with a
// per-launch key and kept running for later clips, never started while a render holds the media
// slot), else by a whisper.cpp program with its model.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

// The `text` of the speech lane's answer as words: the part after the first "<asr_text>" up to
// the next "</asr_text>" (or the end), trimmed; else the trimmed text without a leading
// "language <word>" when white space follows that word.
std::string clean_speech_lane_text(std::string_view text);

// Whether the speech lane could serve the node: it answers, or a speech model is installed.
// Blocking.
bool speech_lane_possible(const server::AppState& state);

// The lane's transcript of the WAV, empty when the lane is not up and cannot be started, refuses,
// or hears 20 characters or fewer. Logs what the lane heard and how long it took.
boost::asio::awaitable<std::string> transcribe_on_speech_lane(server::AppState& state,
                                                              std::filesystem::path audio);

struct WhisperCpp {
  std::filesystem::path program;
  std::filesystem::path model;
};

// The whisper.cpp set-up: SIVO_WHISPER_BIN (trimmed, not empty; a name on PATH or a path), else
// the first of "whisper-cli", "whisper", "whisper.cpp", "main" found on PATH; the model
// SIVO_WHISPER_MODEL when it names an existing file, else the first file of the folders (in
// order, each sorted by name) whose lower-cased name begins "ggml-" and ends ".bin". None without
// both.
std::optional<WhisperCpp> find_whisper_cpp(const Env& env,
                                           const std::vector<std::filesystem::path>& model_folders);
// The model folders of the node (those its lanes find models in); none without lanes.
std::vector<std::filesystem::path> speech_model_folders(const server::AppState& state);

// whisper.cpp's transcript of the WAV ("-m <model> -f <audio> -otxt -of <work>/transcript", at
// most 240 s, then transcript.txt read); empty when it fails or hears fewer than 21 characters.
// Blocking.
std::string transcribe_with_whisper_cpp(const WhisperCpp& whisper, const std::filesystem::path& audio,
                                        const std::filesystem::path& work);

}  // namespace sivo::media
