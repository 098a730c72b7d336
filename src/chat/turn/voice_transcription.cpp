#include "chat/turn/voice_transcription.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/engine_cache.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/text.h"
#include "core/usable_cores.h"
#include "server/python_async.h"

namespace sivo::chat {
namespace {

// argv[1]: the clip; argv[2]: the folder the fallback command may write into (private to the node);
// with the installed whisper.cpp road, argv[3]: its model and argv[4]: the recogniser's threads.
constexpr std::string_view kTranscriptionScript = R"PY(import json, os, shutil, subprocess, sys, tempfile
path = sys.argv[1]
scratch = sys.argv[2]
text = ''
lang = 'en'
error = ''
def whisper_cpp(model_file, threads):
    import numpy
    from pywhispercpp.model import Model
    decoded = subprocess.run(['ffmpeg', '-nostdin', '-loglevel', 'error', '-i', path, '-f', 'f32le', '-ac', '1',
                              '-ar', '16000', '-'], capture_output=True, timeout=120)
    if decoded.returncode != 0:
        raise RuntimeError('the clip could not be decoded: ' + decoded.stderr.decode(errors='ignore').strip()[-300:])
    audio = numpy.frombuffer(decoded.stdout, dtype=numpy.float32)
    model = Model(model_file, n_threads=threads, print_progress=False,
                  print_realtime=False, language='auto')
    spoken = ' '.join((segment.text or '').strip() for segment in model.transcribe(audio)).strip()
    try:
        found = model.auto_detect_language(audio)[0][0]
    except Exception:
        found = 'en'
    return spoken, found or 'en'
try:
    if len(sys.argv) > 3:
        text, lang = whisper_cpp(sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 1)
        print(json.dumps({'text': text, 'language': lang, 'error': '' if text else 'No speech was heard'}))
        sys.exit(0)
except Exception as exc:
    print(json.dumps({'text': '', 'language': 'en', 'error': 'Transcription failed: ' + str(exc)}))
    sys.exit(0)
try:
    from faster_whisper import WhisperModel
    model_name = os.environ.get('SIVO_WHISPER_MODEL', 'base')
    model = WhisperModel(model_name, device='cpu', compute_type='int8')
    segments, info = model.transcribe(path, beam_size=5)
    text = ' '.join((segment.text or '').strip() for segment in segments).strip()
    lang = getattr(info, 'language', None) or 'en'
except Exception as exc:
    error = str(exc)
    if shutil.which('whisper'):
        outdir = tempfile.mkdtemp(prefix='sivo_whisper_', dir=scratch)
        try:
            subprocess.run(
                ['whisper', path, '--model', 'base', '--output_format', 'txt', '--output_dir', outdir],
                capture_output=True, timeout=180)
            out = os.path.join(outdir, os.path.splitext(os.path.basename(path))[0] + '.txt')
            if os.path.exists(out):
                with open(out, encoding='utf-8', errors='ignore') as handle:
                    text = handle.read().strip()
                error = ''
        finally:
            shutil.rmtree(outdir, ignore_errors=True)
print(json.dumps({'text': text, 'language': lang, 'error': error}))
)PY";

}  // namespace

std::string_view voice_transcription_script() { return kTranscriptionScript; }

std::optional<WhisperCppRoad> installed_whisper_cpp(const Env& env) {
  if (env::non_blank(env, "SIVO_WHISPER_MODEL")) return std::nullopt;
  const auto cache = engine_cache_dir(env);
  if (!cache) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path interpreter = *cache / "speech-venv" / "bin" / "python";
  if (!std::filesystem::is_regular_file(interpreter, ec)) return std::nullopt;
  const std::filesystem::path models = *cache / "models";
  // A named model file is that one or none: a person who asked for one model is not heard by another.
  const std::string named(text::trim(env.get("SIVO_WHISPER_CPP_MODEL").value_or("")));
  if (!named.empty()) {
    const std::filesystem::path model = models / named;  // an absolute name stays itself
    if (!std::filesystem::is_regular_file(model, ec)) return std::nullopt;
    return WhisperCppRoad{interpreter, model};
  }
  for (const std::string_view name : kSetUpSpeechModels)
    if (std::filesystem::is_regular_file(models / name, ec)) return WhisperCppRoad{interpreter, models / name};
  return std::nullopt;
}

Result<VoiceTranscript> read_transcription_outcome(const PythonRunOutcome& outcome) {
  const auto* output = std::get_if<PythonRunOutput>(&outcome);
  if (output == nullptr) return fail("Transcription command failed: " + describe_python_run_error(outcome));
  if (!output->success) return fail(std::string(text::trim(output->stderr_text)));
  auto parsed = parse_json(output->stdout_text);
  if (!parsed) return fail("Invalid transcript JSON: " + parsed.error().message);
  nlohmann::json doc = std::move(*parsed);
  VoiceTranscript transcript;
  transcript.text = std::string(text::trim(text_member_or(doc, "text")));
  if (!transcript.text.empty()) {
    const bool has_language = doc.is_object() && doc.contains("language") && doc["language"].is_string();
    transcript.language = has_language ? doc["language"].get<std::string>() : "en";
    return transcript;
  }
  const std::string error(text::trim(text_member_or(doc, "error")));
  return fail(error.empty() ? std::string("Voice transcription unavailable") : error);
}

boost::asio::awaitable<Result<VoiceTranscript>> transcribe_voice_locally(
    const std::atomic<http::BlockingPool*>& pool, std::filesystem::path clip,
    std::filesystem::path scratch_root, const Env& env) {
  PythonRunOptions options;
  options.time_limit = kVoiceTranscriptionLimit;
  // The recogniser's module path and model name are the only variables of ours the child sees.
  for (const char* name : {"PYTHONPATH", "SIVO_WHISPER_MODEL"})
    if (std::optional<std::string> value = env.get(name)) options.extra_env[name] = *value;
  std::vector<std::string> args = {"-c", std::string(kTranscriptionScript), clip.string(),
                                   scratch_root.string()};
  const std::optional<WhisperCppRoad> road = installed_whisper_cpp(env);
  // The log names the model the node hears with: the person's speech model or the tests' small one.
  log::out(road ? fmt::format("[Voice] hearing the clip with whisper.cpp on {}", road->model.filename().string())
                : fmt::format("[Voice] hearing the clip with the faster-whisper module (model {})",
                              env.get("SIVO_WHISPER_MODEL").value_or("base")));
  if (road) {
    options.interpreter = road->interpreter;
    args.push_back(road->model.string());
    // The recogniser's own count would be the machine's cores up to four.
    args.push_back(std::to_string(usable_cores_up_to(4)));
    // The engine's OpenMP threads would spin between steps and, on a busy machine, fight the
    // busy processes for the cores: a clip then takes several times as long to read.
    options.extra_env["OMP_WAIT_POLICY"] = "PASSIVE";
  }
  boost::asio::awaitable<PythonRunOutcome> run =
      server::run_python_async(pool, std::move(args), std::move(options), env);
  const PythonRunOutcome outcome = co_await std::move(run);
  co_return read_transcription_outcome(outcome);
}

}  // namespace sivo::chat
