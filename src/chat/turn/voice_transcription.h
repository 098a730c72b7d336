// Local transcription of a recorded clip: a short Python script, carried as text, runs a recogniser
// on the CPU through the one Python runner, so no audio leaves the machine. The recogniser is the
// whisper.cpp engine on the speech model scripts/setup installs in the engine cache (its own
// Python environment beside it) unless SIVO_WHISPER_MODEL names a faster-whisper model; else
// faster-whisper, falling back to a `whisper` command when the module fails. The chat socket's spoken turns
// use it, and so does every other caller that has a clip to read.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/python_runner.h"
#include "core/result.h"
#include "http/blocking_pool.h"

namespace sivo::chat {

struct VoiceTranscript {
  std::string text;      // trimmed, never empty
  std::string language;  // "en" when the recogniser named none
};

// One interpreter per clip loads the model and reads it on the CPU; this bounds the wait.
inline constexpr std::chrono::seconds kVoiceTranscriptionLimit{600};

// The script: `python -c <script> <clip> <scratch folder> [<whisper.cpp model file>]`; prints one
// JSON line {"text", "language", "error"}. The clip is decoded to 16 kHz mono with ffmpeg for the
// whisper.cpp engine. The fallback command writes its output into a new folder made
// inside the scratch folder and removed before the script ends.
std::string_view voice_transcription_script();

// The speech models scripts/setup installs in the engine cache's models folder, the better first:
// whisper-base (with --user-model, what `make run` passes) hears a person far better than
// whisper-tiny, which every set-up installs and the tests hear with.
inline constexpr std::array<std::string_view, 2> kSetUpSpeechModels = {"whisper-base-f16.bin",
                                                                       "whisper-tiny-f16.bin"};

// The installed whisper.cpp road: the engine's interpreter and the model file, both present under
// the environment's HOME: the file SIVO_WHISPER_CPP_MODEL names, else the first set-up model
// present; nothing when SIVO_WHISPER_MODEL asks for faster-whisper.
struct WhisperCppRoad {
  std::filesystem::path interpreter;
  std::filesystem::path model;
};
std::optional<WhisperCppRoad> installed_whisper_cpp(const Env& env);

// What a finished run of the script means: the transcript, or the error text the caller shows.
Result<VoiceTranscript> read_transcription_outcome(const PythonRunOutcome& outcome);

// Runs the script on `clip` on the blocking pool (inline when the slot is empty). `scratch_root` is
// the node's private temporary folder. `PYTHONPATH` and `SIVO_WHISPER_MODEL` of `env` are handed to
// the child; nothing else of ours is.
boost::asio::awaitable<Result<VoiceTranscript>> transcribe_voice_locally(
    const std::atomic<http::BlockingPool*>& pool, std::filesystem::path clip,
    std::filesystem::path scratch_root, const Env& env = ProcessEnv::instance());

}  // namespace sivo::chat
