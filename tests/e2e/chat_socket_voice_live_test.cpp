// Spoken turns on the chat socket of the built node, with a stand-in of the local speech
// recogniser (the faster_whisper module) on the node's PYTHONPATH: a frame without audio, noise
// shorter than 128 bytes, a clip's file name by MIME type, bad base64, silence, a recogniser that
// fails or prints more than its JSON, and a clip that becomes a turn, echoed as "voice_user_text"
// with its language before the reply; no clip file is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat_socket_node.h"
#include "core/testing/installed.h"
#include "lanes/testing/llama_assets.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kVoiceTurnLimit = 180s;

std::string voice_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A clip of `size` bytes that the stand-in hears as `spoken` (silence without it), after other
// orders to the stand-in (`markers`).
std::string voice_clip(const std::string& spoken, size_t size, const std::string& markers = "") {
  std::string clip = markers + (spoken.empty() ? std::string() : "SAY:" + spoken + std::string(1, '\0'));
  clip.resize(std::max(size, clip.size()), 'x');
  return clip;
}

json voice_frame(int64_t cid, const std::optional<std::string>& data,
                 const std::optional<std::string>& mime) {
  json frame = {{"type", "voice_audio"}, {"cid", cid}};
  if (data) frame["data"] = *data;
  if (mime) frame["mime"] = *mime;
  return frame;
}

class ChatSocketVoice : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    // A faster-whisper model named: the stand-in answers, not the engine the set-up installs.
    node_extra_env_ = {{"PYTHONPATH", (fs::path(SIVO_SOURCE_DIR) / "tests/e2e/voice_standin").string()},
                       {"SIVO_WHISPER_MODEL", "base"}};
    // The replies to the spoken turns are held short: each turn waits for the one before to end.
    engine_extra_args_ = short_replies();
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    node_extra_env_.clear();
    engine_extra_args_.clear();
  }
  static fs::path last_clip_note() { return work_->path() / "data" / "last_clip.txt"; }
  // Clip files still in the node's private temporary folder.
  static size_t clips_left() {
    size_t n = 0;
    const fs::path tmp = work_->path() / "data" / "tmp";
    if (!fs::is_directory(tmp)) return 0;
    for (const auto& entry : fs::directory_iterator(tmp))
      if (entry.path().filename().string().starts_with("sivo_voice_ws_")) ++n;
    return n;
  }
  static std::string last_clip() {
    std::ifstream in(last_clip_note());
    std::string path;
    std::getline(in, path);
    return path;
  }
};

TEST_F(ChatSocketVoice, FramesThatEndBeforeATurnAnswerOnce) {
  const int64_t cid = new_conversation("voice edges");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  struct Case {
    const char* name;
    json frame;
    std::string answer_type;
    std::string text_starts;  // of a voice_response
  };
  const std::vector<Case> cases = {
      {"no data", voice_frame(cid, std::nullopt, "audio/webm"), "voice_response", ""},
      {"blank data", voice_frame(cid, "  ", std::nullopt), "voice_response", ""},
      {"bad base64", voice_frame(cid, "abc$def", std::nullopt), "voice_response",
       "I could not read that audio packet: "},
      {"100 bytes of noise", voice_frame(cid, voice_base64(std::string(100, 'n')), std::nullopt),
       "voice_ready", ""},
      {"128 bytes of silence", voice_frame(cid, voice_base64(voice_clip("", 128)), "audio/wav"),
       "voice_response", "I could not transcribe that locally: Voice transcription unavailable"},
      {"the recogniser fails",
       voice_frame(cid, voice_base64(voice_clip("hi", 200, std::string("FAIL:model file is damaged") + '\0')),
                   "audio/ogg"),
       "voice_response", "I could not transcribe that locally: model file is damaged"},
      {"a warning before the JSON",
       voice_frame(cid, voice_base64(voice_clip("hi", 200, std::string("WARN:cold cache") + '\0')),
                   "audio/ogg"),
       "voice_response", "I could not transcribe that locally: Invalid transcript JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(last_clip_note());
    ASSERT_TRUE(chat->send_json(c.frame));
    const auto answer = chat->read_until_one_of({"voice_response", "voice_ready", "done", "error"}, 60s);
    ASSERT_TRUE(answer.found) << node_->output();
    const json& last = answer.events.back();
    EXPECT_EQ(last["type"], c.answer_type) << last.dump();
    if (c.answer_type == "voice_response") {
      EXPECT_EQ(last["final"], true);
      EXPECT_TRUE(last["text"].get<std::string>().starts_with(c.text_starts)) << last.dump();
      EXPECT_EQ(last.contains("no_audio"), c.text_starts.empty()) << last.dump();
    }
    EXPECT_EQ(count_of(answer.events, "voice_user_text"), 0u);
    EXPECT_EQ(clips_left(), 0u);
  }
  // Nothing of these frames was saved.
  EXPECT_TRUE(messages_of(cid).empty());
}

TEST_F(ChatSocketVoice, AClipBecomesATurnEchoedFirstAndItsFileIsGone) {
  const int64_t cid = new_conversation("voice turn");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  struct Case {
    std::optional<std::string> mime;
    std::string extension;
  };
  const std::vector<Case> cases = {{"audio/ogg;codecs=opus", ".ogg"},
                                   {"audio/mp4", ".m4a"},
                                   {"audio/webm", ".webm"},
                                   {std::nullopt, ".webm"}};
  int turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime.value_or("(no mime)"));
    fs::remove(last_clip_note());
    const std::string spoken = "say hello number " + std::to_string(++turn);
    ASSERT_TRUE(chat->send_json(voice_frame(cid, voice_base64(voice_clip(spoken, 128)), c.mime)));
    const auto reply = chat->read_until_type("done", kVoiceTurnLimit);
    ASSERT_TRUE(reply.found) << node_->output();
    ASSERT_FALSE(reply.events.empty());
    EXPECT_EQ(reply.events.front()["type"], "voice_user_text") << reply.events.front().dump();
    EXPECT_EQ(reply.events.front()["text"], spoken);
    EXPECT_EQ(reply.events.front()["language"], "en");
    EXPECT_EQ(count_of(reply.events, "done"), 1u);
    const std::string clip = last_clip();
    ASSERT_FALSE(clip.empty());
    const fs::path clip_path(clip);
    EXPECT_EQ(clip_path.extension(), c.extension);
    EXPECT_TRUE(clip_path.filename().string().starts_with("sivo_voice_ws_"));
    EXPECT_EQ(fs::weakly_canonical(clip_path.parent_path()),
              fs::weakly_canonical(work_->path() / "data" / "tmp"));
    EXPECT_FALSE(fs::exists(clip_path));
  }
  const json rows = messages_of(cid, 8);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0]["content"], "say hello number 1");

  // The language the recogniser heard is echoed with the text.
  ASSERT_TRUE(chat->send_json(voice_frame(
      cid, voice_base64(voice_clip("  hallo  ", 200, std::string("LANG:de") + '\0')), "audio/wav")));
  const auto german = chat->read_until_type("done", kVoiceTurnLimit);
  ASSERT_TRUE(german.found) << node_->output();
  EXPECT_EQ(german.events.front()["type"], "voice_user_text");
  EXPECT_EQ(german.events.front()["text"], "hallo");
  EXPECT_EQ(german.events.front()["language"], "de");
  EXPECT_EQ(clips_left(), 0u);
}

// A provider sentence spoken with its key: the key leaves the transcript before it is echoed or
// becomes the turn's message, so neither the echo, the stored message nor the node's log holds it,
// only the placeholder.
TEST_F(ChatSocketVoice, AKeySpokenInAProviderSentenceLeavesTheTranscriptBeforeItIsEchoedOrStored) {
  const std::string key = "sk-or-v1-Hq2SpokenNeverStored";
  const int64_t cid = new_conversation("spoken key");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(
      voice_frame(cid, voice_base64(voice_clip("connect to openrouter with key " + key, 200)), "audio/wav")));
  const auto echoed = chat->read_until_type("voice_user_text", kVoiceTurnLimit);
  ASSERT_TRUE(echoed.found) << node_->output();
  EXPECT_EQ(echoed.events.back()["text"], "connect to openrouter with key [key stored]");
  const json rows = messages_of(cid, 1);
  ASSERT_FALSE(rows.empty()) << node_->output();
  EXPECT_EQ(rows[0]["content"], "connect to openrouter with key [key stored]");
  EXPECT_EQ(rows.dump().find(key), std::string::npos) << rows.dump();
  EXPECT_EQ(node_->output().find(key), std::string::npos);
  EXPECT_EQ(clips_left(), 0u);
}

// Spoken turns heard by the real recogniser: the whisper.cpp engine on the speech model that
// scripts/setup installs, which the node finds by itself.
class ChatSocketSpeech : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    engine_extra_args_ = short_replies();
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
  }
  // Speaks `sentence` with espeak-ng, sends it as a voice turn and checks that what the node heard
  // (its word error rate under `most_errors`) is the turn the model answers.
  static void speak_and_check_heard(const std::string& sentence, double most_errors);
};

std::vector<std::string> spoken_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// Edits (substitutions, insertions, deletions) per word of the reference.
double word_error_rate(const std::vector<std::string>& reference, const std::vector<std::string>& heard) {
  std::vector<size_t> row(heard.size() + 1);
  for (size_t j = 0; j <= heard.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= reference.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= heard.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] != heard[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return reference.empty() ? 0.0
                           : static_cast<double>(row[heard.size()]) / static_cast<double>(reference.size());
}

void ChatSocketSpeech::speak_and_check_heard(const std::string& sentence, double most_errors) {
  const fs::path wav = work_->path() / "spoken.wav";
  const std::string speak = "espeak-ng -w '" + wav.string() + "' '" + sentence + "'";
  ASSERT_EQ(std::system(speak.c_str()), 0) << "espeak-ng is missing - run scripts/setup";
  std::ifstream in(wav, std::ios::binary);
  const std::string clip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(clip.size(), 1000u);

  const int64_t cid = new_conversation("spoken turn");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(voice_frame(cid, voice_base64(clip), "audio/wav")));
  const auto reply = chat->read_until_type("done", kVoiceTurnLimit);
  ASSERT_TRUE(reply.found) << node_->output();
  ASSERT_FALSE(reply.events.empty());
  ASSERT_EQ(reply.events.front()["type"], "voice_user_text") << reply.events.front().dump();
  const std::string heard = reply.events.front()["text"];
  const double rate = word_error_rate(spoken_words(sentence), spoken_words(heard));
  EXPECT_LT(rate, most_errors) << "heard: " << heard;
  EXPECT_EQ(reply.events.front()["language"], "en");
  // The heard text is the turn the model answers.
  const json rows = messages_of(cid, 2);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["content"], heard);
  EXPECT_EQ(rows[1]["role"], "assistant");
  EXPECT_FALSE(rows[1]["content"].get<std::string>().empty());
}

TEST_F(ChatSocketSpeech, ASentenceSpokenByEspeakIsHeardAndAnswered) {
  speak_and_check_heard("Please remind me to water the plants on Saturday morning.", 0.3);
}

// The larger speech model a person's node hears with, which the node prefers to the small one and
// the set-up installs for the tests too; the suite names it, as the test harness names the small
// one for every other node.
class ChatSocketSpeechBase : public ChatSocketSpeech {
 protected:
  static fs::path base_model() { return lanes::lane_assets::llama_cache_dir() / "models/whisper-base-f16.bin"; }
  static void SetUpTestSuite() {
    if (!fs::exists(base_model())) return;
    node_extra_env_ = {{"SIVO_WHISPER_CPP_MODEL", "whisper-base-f16.bin"}};
    ChatSocketSpeech::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    if (!fs::exists(base_model())) return;
    ChatSocketSpeech::TearDownTestSuite();
    node_extra_env_.clear();
  }
  void SetUp() override {
    SIVO_SKIP_UNLESS_INSTALLED(fs::exists(base_model()))
        << base_model() << " is not installed (scripts/setup installs it)";
    ChatSocketSpeech::SetUp();
  }
};

TEST_F(ChatSocketSpeechBase, ASentenceIsHeardByTheLargerModel) {
  // The small model hears "I will like a short summary on the meeting notes": two words of twelve
  // wrong, more than this allows; the larger one hears every word.
  speak_and_check_heard("I would like a short summary of the meeting notes from yesterday.", 0.1);
  // The log names the model the node heard with.
  EXPECT_NE(node_->output().find("[Voice] hearing the clip with whisper.cpp on whisper-base-f16.bin"),
            std::string::npos)
      << node_->output();
}

}  // namespace
}  // namespace sivo::e2e
