#include "chat/turn/voice_transcription.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "server/python_async.h"

namespace sivo::chat {
namespace {

// argv[1]: the clip; argv[2]: the folder the fallback command may write into (private to the node).
constexpr std::string_view kTranscriptionScript = R"PY(import json, os, shutil, subprocess, sys, tempfile
path = sys.argv[1]
scratch = sys.argv[2]
text = ''
lang = 'en'
error = ''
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

std::string string_member(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return {};
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view voice_transcription_script() { return kTranscriptionScript; }

Result<VoiceTranscript> read_transcription_outcome(const PythonRunOutcome& outcome) {
  const auto* output = std::get_if<PythonRunOutput>(&outcome);
  if (output == nullptr) return fail("Transcription command failed: " + describe_python_run_error(outcome));
  if (!output->success) return fail(std::string(text::trim(output->stderr_text)));
  auto parsed = parse_json(output->stdout_text);
  if (!parsed) return fail("Invalid transcript JSON: " + parsed.error().message);
  nlohmann::json doc = std::move(*parsed);
  VoiceTranscript transcript;
  transcript.text = std::string(text::trim(string_member(doc, "text")));
  if (!transcript.text.empty()) {
    const bool has_language = doc.is_object() && doc.contains("language") && doc["language"].is_string();
    transcript.language = has_language ? doc["language"].get<std::string>() : "en";
    return transcript;
  }
  const std::string error(text::trim(string_member(doc, "error")));
  return fail(error.empty() ? std::string("Voice transcription unavailable") : error);
}

boost::asio::awaitable<Result<VoiceTranscript>> transcribe_voice_locally(
    const std::atomic<http::BlockingPool*>& pool, std::filesystem::path clip, std::filesystem::path scratch_root,
    const Env& env) {
  PythonRunOptions options;
  options.time_limit = kVoiceTranscriptionLimit;
  // The recogniser's module path and model name are the only variables of ours the child sees.
  for (const char* name : {"PYTHONPATH", "SIVO_WHISPER_MODEL"})
    if (std::optional<std::string> value = env.get(name)) options.extra_env[name] = *value;
  std::vector<std::string> args = {"-c", std::string(kTranscriptionScript), clip.string(), scratch_root.string()};
  boost::asio::awaitable<PythonRunOutcome> run =
      server::run_python_async(pool, std::move(args), std::move(options), env);
  const PythonRunOutcome outcome = co_await std::move(run);
  co_return read_transcription_outcome(outcome);
}

}  // namespace sivo::chat
