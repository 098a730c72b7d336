// The node that the chat socket tests talk to: the built binary with the real engine and the tiny
// model (or a suite's own model) on its chat lane, one per test program, signed in twice (the owner, by the
// sign-in link as the web UI does it, and a second account of its own), with helpers to open chat sockets and
// to read what the node saved. The socket events' shapes are read by small helpers here too.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/testing/websocket_test_client.h"
#include "node_harness.h"

namespace sivo::e2e {

using http::testing::WebSocketTestClient;

class ChatSocketNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // A chat socket at /api/chat/ws signed in with `token` in the query; fails the test when the
  // upgrade is refused.
  static std::unique_ptr<WebSocketTestClient> open_chat(const std::string& token);
  // One request with a JSON body (when not empty), signed in with `token`: the local key when
  // `token` is empty, no credential at all when it is "-".
  static std::optional<HttpReply> call(const std::string& method, const std::string& path,
                                       const std::string& body = "", const std::string& token = "");
  // A conversation of the owner's (through the local key) or, with a token, of that account.
  static int64_t new_conversation(const std::string& title, const std::string& token = "");
  // The saved messages of a conversation of the owner's, oldest first. With `wanted`, read again
  // for a few seconds until there are that many: a turn is saved just after its "done" is sent.
  static nlohmann::json messages_of(int64_t cid, size_t wanted = 0);

  static inline std::unique_ptr<TempDir> work_;
  static inline std::unique_ptr<NodeProcess> node_;
  static inline uint16_t port_ = 0;
  static inline uint16_t lane_ = 0;
  static inline std::string key_;          // the local key
  static inline std::string owner_token_;  // from the sign-in link
  static inline std::string guest_token_;  // a second account
  static inline std::string setup_failure_;
  // Arguments a suite adds behind the engine's own, set before SetUpTestSuite.
  static inline std::vector<std::string> engine_extra_args_;
  // The model file the chat lane loads (the set-up's tiny model when empty), set before
  // SetUpTestSuite; it is installed in the data folder under its own file name.
  static inline std::string model_file_;
  // The file name of the model on the chat lane, as the node names it.
  static inline std::string model_name_ = "tiny-llama.gguf";
  // A program the node starts for its vision lane (the engine run with a vision model's
  // projector, "mmproj-*-vl-*") in place of the engine; empty: the engine. Set before
  // SetUpTestSuite.
  static inline std::filesystem::path vision_engine_;
  // Variables a suite adds to the node's environment, set before SetUpTestSuite.
  static inline std::map<std::string, std::string> node_extra_env_;
  // The folder the node runs in (the work folder, which holds its data folder, when empty), set
  // before SetUpTestSuite.
  static inline std::filesystem::path node_folder_;
  // Another build's node binary to start instead of this build's (a benchmark compares builds).
  static inline std::string node_binary_;
};

// The node with the set-up's real chat model (SmolLM2-135M-Instruct) on its chat lane. The chat turn
// asks for some temperature; the engine keeps only the likeliest token with a fixed seed, so every
// request is greedy (a request that names top_k itself still wins) and every run answers alike.
class RealChatModelNode : public ChatSocketNode {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
};

// The JSON objects of a server-sent event stream's "data: " lines, in order ("[DONE]" left out).
std::vector<nlohmann::json> stream_events(const std::string& body);

// The "type" of each event, "?" for one without.
std::vector<std::string> types_of(const std::vector<nlohmann::json>& events);
// How many events have the type.
size_t count_of(const std::vector<nlohmann::json>& events, const std::string& type);
// The "content" of every "token" event, joined.
std::string joined_tokens(const std::vector<nlohmann::json>& events);
// A chat message frame.
nlohmann::json chat_frame(const std::string& text, int64_t cid, const std::string& client_message_id);

}  // namespace sivo::e2e
