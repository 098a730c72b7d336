#include "media/watch/speech_transcript.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "core/usable_cores.h"
#include "core/whole_file.h"
#include "lanes/engine_client.h"
#include "lanes/lane_supervisor.h"
#include "lanes/model_folders.h"
#include "media/image/media_state.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr auto kLaneTranscriptionLimit = std::chrono::seconds(180);
constexpr auto kWhisperLimit = std::chrono::seconds(240);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string clean_speech_lane_text(std::string_view text_in) {
  constexpr std::string_view kOpen = "<asr_text>";
  constexpr std::string_view kClose = "</asr_text>";
  if (const size_t open = text_in.find(kOpen); open != std::string_view::npos) {
    std::string_view inner = text_in.substr(open + kOpen.size());
    inner = inner.substr(0, inner.find(kClose));
    return std::string(text::trim(inner));
  }
  const std::string_view trimmed = text::trim(text_in);
  constexpr std::string_view kLanguage = "language ";
  if (!trimmed.starts_with(kLanguage)) return std::string(trimmed);
  const std::string_view rest = trimmed.substr(kLanguage.size());
  size_t word_end = 0;
  while (word_end < rest.size() && !is_space(rest[word_end])) ++word_end;
  if (word_end == 0 || word_end == rest.size()) return std::string(trimmed);
  return std::string(text::trim(rest.substr(word_end)));
}

bool speech_lane_possible(const server::AppState& state) {
  const std::shared_ptr<lanes::LaneSupervisor> supervisor = media_lanes(state);
  return supervisor && supervisor->speech_lane_possible();
}

asio::awaitable<std::string> transcribe_on_speech_lane(server::AppState& state, fs::path audio) {
  const std::shared_ptr<lanes::LaneSupervisor> supervisor = media_lanes(state);
  if (!supervisor || !state.http_client) co_return std::string();
  // Probing and, when it is down, starting the lane waits up to a minute: off the io threads.
  const std::optional<uint16_t> port =
      co_await server::run_blocking_work(state, [&] { return supervisor->ensure_speech_lane(); });
  if (!port) co_return std::string();
  auto wav = co_await server::run_blocking_work(state, [&] { return read_whole_file(audio); });
  if (!wav) co_return std::string();
  const HttpRequest request = lanes::lane_transcription_request(&supervisor->runtime().api_keys, *port, *wav,
                                                                kLaneTranscriptionLimit);
  const Clock& clock = *state.auth.clock;
  const auto began = clock.steady_now();
  auto answer = co_await server::run_blocking_work(state, [&] { return state.http_client->fetch(request); });
  if (!answer) co_return std::string();
  const int status = answer->head.status;
  if (status < 200 || status > 299) {
    log::err(fmt::format("[SpeechLane] transcription refused with HTTP {}", status));
    co_return std::string();
  }
  const auto doc = parse_json(answer->body);
  if (!doc || !doc->is_object()) co_return std::string();
  const auto member = doc->find("text");
  if (member == doc->end() || !member->is_string()) co_return std::string();
  const std::string heard = clean_speech_lane_text(member->get<std::string>());
  if (heard.empty()) co_return std::string();
  const double seconds = std::chrono::duration<double>(clock.steady_now() - began).count();
  log::out(fmt::format("[SpeechLane] heard {} characters in {:.1f}s", text::char_count(heard), seconds));
  co_return text::char_count(heard) > 20 ? heard : std::string();
}

std::optional<WhisperCpp> find_whisper_cpp(const Env& env, const std::vector<fs::path>& model_folders) {
  std::optional<fs::path> program;
  const std::string named(text::trim(env.get("SIVO_WHISPER_BIN").value_or("")));
  if (!named.empty()) {
    program = find_program(named, env);
  } else {
    for (const char* name : {"whisper-cli", "whisper", "whisper.cpp", "main"})
      if ((program = find_program(name, env))) break;
  }
  if (!program) return std::nullopt;
  std::error_code ec;
  const std::string set_model(text::trim(env.get("SIVO_WHISPER_MODEL").value_or("")));
  if (!set_model.empty() && fs::exists(fs::path(set_model), ec)) return WhisperCpp{*program, set_model};
  for (const fs::path& folder : model_folders) {
    std::vector<fs::path> found;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = text::ascii_lower(it->path().filename().string());
      if (name.starts_with("ggml-") && name.ends_with(".bin") && it->is_regular_file(ec))
        found.push_back(it->path());
    }
    ec.clear();
    if (!found.empty()) return WhisperCpp{*program, *std::min_element(found.begin(), found.end())};
  }
  return std::nullopt;
}

std::vector<fs::path> speech_model_folders(const server::AppState& state) {
  const std::shared_ptr<lanes::LaneSupervisor> supervisor = media_lanes(state);
  return supervisor ? lanes::model_search_dirs(supervisor->folders()) : std::vector<fs::path>();
}

std::string transcribe_with_whisper_cpp(const WhisperCpp& whisper, const fs::path& audio,
                                        const fs::path& work) {
  ProcessSpec spec;
  spec.program = whisper.program;
  // Its own count of threads would be the machine's cores, up to four.
  spec.args = {"-m",  whisper.model.string(),        "-f", audio.string(), "-otxt",
               "-of", (work / "transcript").string(), "-t", std::to_string(usable_cores_up_to(4))};
  spec.working_dir = work;
  // An outside program: it sees none of our keys or settings.
  spec.allow_listed_env = true;
  spec.time_limit = kWhisperLimit;
  spec.keep_tail = true;
  const auto run = run_process(spec);
  if (!run || run->timed_out) return {};
  const auto written = read_whole_file(work / "transcript.txt");
  if (!written) return {};
  const std::string heard(text::trim(text::lossy_utf8(*written)));
  return text::char_count(heard) >= 21 ? heard : std::string();
}

}  // namespace sivo::media
