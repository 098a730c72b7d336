// The music-video tests' director: a scripted chat lane standing in for the director model.
#pragma once

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"

namespace sivo::e2e {

// The chat lane as the director: it answers its health probe and words each chat request with
// one shot per numbered lyric line of the request ("A lantern-lit pier at dusk, shot N, ..."; for a
// revision "An empty quay under warmer lantern glow, replacement N, ..."), or fails every request
// with 503 when told to.
class ScriptedDirector {
 public:
  ScriptedDirector()
      : server_([this](const testing::StubRequest& r, testing::StubConnection& c) {
          if (r.target == "/health") {
            c.send_response(200, "application/json", R"({"status":"ok"})");
            return;
          }
          if (r.target != "/v1/chat/completions") {
            c.send_response(404, "application/json", "{}");
            return;
          }
          const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
          // The last user message: the director's request has its system prompt first, and the
          // node's other reads on a chat lane that is this stand-in may send one message only.
          std::string user;
          if (body.is_object() && body.contains("messages") && body["messages"].is_array())
            for (const nlohmann::json& m : body["messages"])
              if (m.is_object() && m.value("role", "") == "user" && m.contains("content") &&
                  m["content"].is_string())
                user = m["content"].get<std::string>();
          {
            std::lock_guard lock(mutex_);
            bodies_.push_back(body);
            // The director is asked with numbered lyric lines; the node's own warm-ups and reads
            // on this lane, which come when they will, are not counted as asking it.
            if (user.find("\n1. ") != std::string::npos) ++director_asked_;
          }
          if (down_) {
            c.send_response(503, "application/json", R"({"error":"loading"})");
            return;
          }
          // A revision's replacements are worded apart from the plan's first shots.
          const bool revision = user.find("Revise these shots") != std::string::npos;
          nlohmann::json shots = nlohmann::json::array();
          for (int n = 1; user.find("\n" + std::to_string(n) + ". ") != std::string::npos; ++n)
            shots.push_back(revision ? "An empty quay under warmer lantern glow, replacement " +
                                           std::to_string(n) + ", slow stabilized dolly"
                                     : "A lantern-lit pier at dusk, shot " + std::to_string(n) +
                                           ", handheld camera drifting");
          c.send_response(
              200, "application/json",
              nlohmann::json{
                  {"choices",
                   {{{"message", {{"role", "assistant"}, {"content", "Shots:\n" + shots.dump()}}}}}}}
                  .dump());
        }) {}
  uint16_t port() const { return server_.port(); }
  void set_down(bool down) { down_ = down; }
  // The requests that asked the director for shots.
  size_t asked() const {
    std::lock_guard lock(mutex_);
    return director_asked_;
  }
  std::vector<nlohmann::json> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  std::atomic<bool> down_{false};
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> bodies_;
  size_t director_asked_ = 0;
  testing::StubHttpServer server_;  // last: it stops before the members its handler uses
};

}  // namespace sivo::e2e
