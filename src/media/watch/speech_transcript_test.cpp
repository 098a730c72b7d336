// How a clip's speech is read: the speech lane's answer text cleaned, the whisper.cpp program and
// model found, and whisper.cpp run on a clip's audio (a stand-in program here: no whisper.cpp build
// exists on this machine) with its transcript file read back.
#include "media/watch/speech_transcript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/usable_cores.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;

TEST(SpeechTranscript, TheLanesTextIsCleanedToTheWords) {
  struct Case {
    const char* answer;
    const char* words;
  };
  const Case cases[] = {
      {"language English<asr_text>The ferry leaves at nine.</asr_text>", "The ferry leaves at nine."},
      {"<asr_text>  no closing tag, to the end ", "no closing tag, to the end"},
      {"before<asr_text>first</asr_text><asr_text>second</asr_text>", "first"},
      {"  language English The tide is out.  ", "The tide is out."},
      {"language English", "language English"},  // no words after the language
      {"languages differ here", "languages differ here"},
      {"  plain words ", "plain words"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_speech_lane_text(c.answer), c.words) << c.answer;
}

void write_program(const fs::path& file, const std::string& script) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << script;
  ::chmod(file.c_str(), 0700);
}

TEST(SpeechTranscript, WhisperCppNeedsItsProgramAndItsModel) {
  sivo::testing::TempDir dir;
  const fs::path bin = dir.path() / "bin", models = dir.path() / "models", more = dir.path() / "more";
  MapEnv env{{"PATH", bin.string()}};
  fs::create_directories(models);
  fs::create_directories(more);
  std::ofstream(more / "GGML-base.en.bin") << "ggml";
  std::ofstream(more / "ggml-tiny.bin") << "ggml";
  std::ofstream(models / "whisper-small.bin") << "not named ggml-";
  EXPECT_FALSE(find_whisper_cpp(env, {models, more})) << "no program";
  write_program(bin / "main", "#!/bin/sh\n");
  write_program(bin / "whisper-cli", "#!/bin/sh\n");
  auto found = find_whisper_cpp(env, {models, more});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, bin / "whisper-cli") << "whisper-cli before main";
  EXPECT_EQ(found->model, more / "GGML-base.en.bin") << "the first by name, in any letter case";
  EXPECT_FALSE(find_whisper_cpp(env, {models})) << "no model";

  env.set("SIVO_WHISPER_MODEL", (models / "whisper-small.bin").string());
  EXPECT_EQ(find_whisper_cpp(env, {})->model, models / "whisper-small.bin");
  env.set("SIVO_WHISPER_MODEL", "base");  // a faster-whisper model name, no file
  EXPECT_EQ(find_whisper_cpp(env, {more})->model, more / "GGML-base.en.bin");
  env.set("SIVO_WHISPER_BIN", " main ");
  EXPECT_EQ(find_whisper_cpp(env, {more})->program, bin / "main");
  env.set("SIVO_WHISPER_BIN", (dir.path() / "nowhere").string());
  EXPECT_FALSE(find_whisper_cpp(env, {more})) << "a named program that does not exist";
}

TEST(SpeechTranscript, WhisperCppWritesTheTranscriptItIsReadFrom) {
  sivo::testing::TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  std::ofstream(work / "audio.wav") << "RIFF";
  // Keeps its arguments and writes the words of words.txt to <-of>.txt.
  const fs::path program = dir.path() / "whisper-cli";
  write_program(program, "#!/bin/sh\necho \"$@\" > '" + (dir.path() / "argv.txt").string() +
                             "'\nwhile [ $# -gt 0 ]; do [ \"$1\" = -of ] && of=$2; shift; done\ncat '" +
                             (dir.path() / "words.txt").string() + "' > \"$of.txt\"\n");
  const WhisperCpp whisper{program, dir.path() / "ggml-tiny.bin"};
  std::ofstream(dir.path() / "words.txt") << "  The boats come back at noon.\n";
  EXPECT_EQ(transcribe_with_whisper_cpp(whisper, work / "audio.wav", work), "The boats come back at noon.");
  std::ifstream argv(dir.path() / "argv.txt");
  std::string line;
  std::getline(argv, line);
  EXPECT_EQ(line, "-m " + (dir.path() / "ggml-tiny.bin").string() + " -f " + (work / "audio.wav").string() +
                      " -otxt -of " + (work / "transcript").string() + " -t " +
                      std::to_string(usable_cores_up_to(4)));
  // Twenty characters are too few to count as speech.
  std::ofstream(dir.path() / "words.txt") << "twenty characters...";
  EXPECT_EQ(transcribe_with_whisper_cpp(whisper, work / "audio.wav", work), "");
  std::ofstream(dir.path() / "words.txt") << "twenty-one characters";
  EXPECT_EQ(transcribe_with_whisper_cpp(whisper, work / "audio.wav", work), "twenty-one characters");
}

}  // namespace
}  // namespace sivo::media
