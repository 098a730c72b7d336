// Local transcription: what each outcome of the script means, and the script itself run by the
// real interpreter over a stand-in recogniser module (and a stand-in `whisper` command for the
// fallback), which reads the clip the way the real one does.
#include "chat/turn/voice_transcription.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <vector>

#include "core/testing/installed.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/source_paths.h"
#include "core/testing/temp_dir.h"

namespace sivo::chat {
namespace {

namespace fs = std::filesystem;

PythonRunOutcome voice_script_output(std::string out, std::string err = "", int code = 0) {
  PythonRunOutput output;
  output.stdout_text = std::move(out);
  output.stderr_text = std::move(err);
  output.exit_code = code;
  output.success = code == 0;
  return output;
}

// The whisper.cpp road is taken when the set-up has installed both its interpreter and its model
// under HOME's engine cache, and never when a faster-whisper model is named.
TEST(VoiceTranscription, TheInstalledEngineIsUsedUnlessAFasterWhisperModelIsNamed) {
  sivo::testing::TempDir home;
  MapEnv env{{"HOME", home.path().string()}};
  const std::string cache = ".cache/sivora/llama-3.22.1/";
  EXPECT_FALSE(installed_whisper_cpp(env));
  home.write(cache + "speech-venv/bin/python", "");
  EXPECT_FALSE(installed_whisper_cpp(env)) << "the interpreter without the model";
  home.write(cache + "models/whisper-tiny-f16.bin", "ggml");
  const auto road = installed_whisper_cpp(env);
  ASSERT_TRUE(road);
  EXPECT_EQ(road->interpreter, home.path() / (cache + "speech-venv/bin/python"));
  EXPECT_EQ(road->model, home.path() / (cache + "models/whisper-tiny-f16.bin"));
  env.set("SIVO_WHISPER_MODEL", "small");
  EXPECT_FALSE(installed_whisper_cpp(env));
  EXPECT_FALSE(installed_whisper_cpp(MapEnv{})) << "no HOME, no cache";
}

// The larger model `make run`'s set-up adds is preferred to the small one when both are there; a
// named model file is that one or none.
TEST(VoiceTranscription, TheInstalledBaseModelIsPreferredAndANamedOneIsKept) {
  const std::string cache = ".cache/sivora/llama-3.22.1/";
  struct Case {
    const char* what;
    std::vector<std::string> installed;  // model files in the cache
    std::string named;                   // SIVO_WHISPER_CPP_MODEL
    std::string heard_with;              // empty: no road
  };
  const std::vector<Case> cases = {
      {"tiny alone", {"whisper-tiny-f16.bin"}, "", "whisper-tiny-f16.bin"},
      {"base alone", {"whisper-base-f16.bin"}, "", "whisper-base-f16.bin"},
      {"both: base", {"whisper-tiny-f16.bin", "whisper-base-f16.bin"}, "", "whisper-base-f16.bin"},
      {"both, tiny named", {"whisper-tiny-f16.bin", "whisper-base-f16.bin"}, " whisper-tiny-f16.bin ",
       "whisper-tiny-f16.bin"},
      {"a named file that is missing", {"whisper-tiny-f16.bin"}, "whisper-base-f16.bin", ""},
      {"another file is not a set-up model", {"whisper-small.bin"}, "", ""},
  };
  for (const Case& c : cases) {
    sivo::testing::TempDir home;
    home.write(cache + "speech-venv/bin/python", "");
    for (const std::string& file : c.installed) home.write(cache + "models/" + file, "ggml");
    MapEnv env{{"HOME", home.path().string()}};
    if (!c.named.empty()) env.set("SIVO_WHISPER_CPP_MODEL", c.named);
    const auto road = installed_whisper_cpp(env);
    if (c.heard_with.empty()) {
      EXPECT_FALSE(road) << c.what;
      continue;
    }
    ASSERT_TRUE(road) << c.what;
    EXPECT_EQ(road->model, home.path() / (cache + "models/" + c.heard_with)) << c.what;
  }
  sivo::testing::TempDir home;
  home.write(cache + "speech-venv/bin/python", "");
  home.write("elsewhere/my-whisper.bin", "ggml");
  const fs::path own = home.path() / "elsewhere/my-whisper.bin";
  const auto road = installed_whisper_cpp(MapEnv{{"HOME", home.path().string()},
                                                 {"SIVO_WHISPER_CPP_MODEL", own.string()}});
  ASSERT_TRUE(road) << "a path names its own file";
  EXPECT_EQ(road->model, own);
}

TEST(VoiceTranscription, EachOutcomeOfTheScriptGivesATranscriptOrItsErrorText) {
  struct Case {
    const char* what;
    PythonRunOutcome outcome;
    std::string text;      // empty: an error
    std::string language;  // of a transcript
    std::string error;     // the error text, or how it begins when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"trimmed text and its language",
       voice_script_output(R"({"text": "  hello  ", "language": "de", "error": ""})"
                           "\n"),
       "hello", "de", ""},
      {"no language", voice_script_output(R"({"text": "hi"})"), "hi", "en", ""},
      {"a language that is not text", voice_script_output(R"({"text": "hi", "language": 7})"), "hi", "en",
       ""},
      {"text wins over an error", voice_script_output(R"({"text": "hi", "language": "fr", "error": "x"})"),
       "hi", "fr", ""},
      {"empty text with the error",
       voice_script_output(R"({"text": "", "error": " No module named faster_whisper "})"), "", "",
       "No module named faster_whisper"},
      {"blank text without an error",
       voice_script_output(R"({"text": "   ", "language": "en", "error": ""})"), "", "",
       "Voice transcription unavailable"},
      {"text that is not text", voice_script_output(R"({"text": 12, "error": ""})"), "", "",
       "Voice transcription unavailable"},
      {"not an object", voice_script_output("[1, 2]"), "", "", "Voice transcription unavailable"},
      {"a warning line before the JSON", voice_script_output("loading model\n{\"text\": \"hi\"}\n"), "", "",
       "Invalid transcript JSON: ", true},
      {"no output", voice_script_output(""), "", "", "Invalid transcript JSON: ", true},
      {"failing exit gives its trimmed stderr", voice_script_output("", "\n  Traceback: boom \n", 1), "", "",
       "Traceback: boom"},
      {"the interpreter could not start", PythonRunError{std::string("could not start python: denied")}, "",
       "", "Transcription command failed: could not start python: denied"},
      {"the time limit", PythonRunError{PythonTimedOut{}}, "", "",
       "Transcription command failed: python timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<VoiceTranscript> read = read_transcription_outcome(c.outcome);
    if (!c.text.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(read->text, c.text);
      EXPECT_EQ(read->language, c.language);
      continue;
    }
    ASSERT_FALSE(read.has_value()) << read->text;
    if (c.prefix) {
      EXPECT_TRUE(read.error().message.starts_with(c.error)) << read.error().message;
      EXPECT_GT(read.error().message.size(), c.error.size()) << "the parser's message follows";
    } else {
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

// A clip the stand-in recogniser reads: its markers, then padding.
fs::path write_marked_clip(const fs::path& folder, const std::string& name, const std::string& markers) {
  const fs::path clip = folder / name;
  std::ofstream(clip, std::ios::binary) << markers << std::string(256, 'x');
  return clip;
}

class VoiceTranscriptionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", "/usr/bin:/bin");
    SIVO_SKIP_UNLESS_INSTALLED(find_python(env_)) << "no python3";
    env_.set("PYTHONPATH", (fs::path(SIVO_SOURCE_DIR) / "tests/e2e/voice_standin").string());
    scratch_ = dir_.path() / "tmp";
    fs::create_directories(scratch_);
  }
  Result<VoiceTranscript> transcribe(const fs::path& clip) {
    const std::atomic<http::BlockingPool*> inline_pool{nullptr};
    return sivo::testing::run_awaitable(transcribe_voice_locally(inline_pool, clip, scratch_, env_));
  }
  bool scratch_holds_only(const fs::path& clip) {
    for (const auto& entry : fs::directory_iterator(scratch_))
      if (entry.path() != clip) return false;
    return true;
  }
  sivo::testing::TempDir dir_;
  MapEnv env_;
  fs::path scratch_;
};

TEST_F(VoiceTranscriptionRun, TheScriptReadsTheClipThroughTheRecogniser) {
  struct Case {
    const char* what;
    std::string markers;
    std::string text;  // empty: an error
    std::string language_or_error;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"spoken text in its language", std::string("LANG:de") + '\0' + "SAY:  hello  " + '\0', "hello", "de"},
      {"no language reported", std::string("LANG:-") + '\0' + "SAY:good day" + '\0', "good day", "en"},
      {"silence", "", "", "Voice transcription unavailable"},
      {"the model fails to load", std::string("FAIL:No module named faster_whisper") + '\0', "",
       "No module named faster_whisper"},
      {"a warning printed before the JSON", std::string("WARN:model cache is cold") + '\0' + "SAY:hi" + '\0',
       "", "Invalid transcript JSON: ", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path clip = write_marked_clip(scratch_, "clip" + std::to_string(++n) + ".webm", c.markers);
    const Result<VoiceTranscript> got = transcribe(clip);
    if (!c.text.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->text, c.text);
      EXPECT_EQ(got->language, c.language_or_error);
    } else {
      ASSERT_FALSE(got.has_value()) << got->text;
      if (c.prefix)
        EXPECT_TRUE(got.error().message.starts_with(c.language_or_error)) << got.error().message;
      else
        EXPECT_EQ(got.error().message, c.language_or_error);
    }
    // The caller's clip stays where it was written; the script leaves nothing else behind.
    EXPECT_TRUE(fs::exists(clip));
    EXPECT_TRUE(scratch_holds_only(clip));
    fs::remove(clip);
  }
}

TEST_F(VoiceTranscriptionRun, TheModelNameReachesTheRecogniserAndAMissingModuleIsAnError) {
  const fs::path asks = write_marked_clip(scratch_, "model.webm", "MODEL?");
  Result<VoiceTranscript> named = transcribe(asks);
  ASSERT_TRUE(named.has_value()) << named.error().message;
  EXPECT_EQ(named->text, "base");
  env_.set("SIVO_WHISPER_MODEL", "tiny.en");
  named = transcribe(asks);
  ASSERT_TRUE(named.has_value()) << named.error().message;
  EXPECT_EQ(named->text, "tiny.en");

  // A module path without the recogniser: the import fails and that is the error text.
  MapEnv bare;
  bare.set("PATH", "/usr/bin:/bin");
  bare.set("PYTHONPATH", dir_.path().string());
  const fs::path clip = write_marked_clip(scratch_, "clip.ogg", std::string("SAY:hi") + '\0');
  const std::atomic<http::BlockingPool*> inline_pool{nullptr};
  const Result<VoiceTranscript> missing =
      sivo::testing::run_awaitable(transcribe_voice_locally(inline_pool, clip, scratch_, bare));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("faster_whisper"), std::string::npos) << missing.error().message;
}

TEST_F(VoiceTranscriptionRun, TheFallbackCommandWritesIntoAFolderOfItsOwnThatIsRemoved) {
  // A stand-in `whisper` command on the child's PATH: it records its output folder and writes the
  // transcript file there, named like the clip.
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  const fs::path note = dir_.path() / "whisper_outdir.txt";
  {
    std::ofstream script(bin / "whisper");
    script << "#!/bin/sh\n"
              "out=''\nprev=''\nfor a in \"$@\"; do [ \"$prev\" = --output_dir ] && out=\"$a\"; prev=\"$a\"; "
              "done\n"
              "echo \"$out\" > '"
           << note.string()
           << "'\n"
              "base=$(basename \"$1\"); base=${base%.*}\n"
              "printf '  heard by the fallback \\n' > \"$out/$base.txt\"\n";
  }
  fs::permissions(bin / "whisper", fs::perms::owner_all);
  const char* saved = getenv("PATH");
  const std::string saved_path = saved ? saved : "";
  setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  const fs::path clip = write_marked_clip(scratch_, "clip.wav", std::string("FAIL:no model here") + '\0');
  const Result<VoiceTranscript> got = transcribe(clip);
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->text, "heard by the fallback");
  EXPECT_EQ(got->language, "en");
  std::ifstream in(note);
  std::string outdir;
  std::getline(in, outdir);
  ASSERT_FALSE(outdir.empty());
  EXPECT_EQ(fs::path(outdir).parent_path(), scratch_) << "the folder is made inside the private folder";
  EXPECT_TRUE(fs::path(outdir).filename().string().starts_with("sivo_whisper_"));
  EXPECT_FALSE(fs::exists(outdir)) << "and removed afterwards";
  EXPECT_TRUE(scratch_holds_only(clip));
}

}  // namespace
}  // namespace sivo::chat
