// Which safety profile a lane launch runs with, and when a learned profile is kept. A profile
// learned from a failed launch is only a candidate: the next launch of that model tries it, and
// it is stored (kept over restarts) only once an engine has started with it. A launch that fails
// with a profile falls back to the last profile that worked (else to none), and that failure
// teaches nothing new: a profile the engine cannot even start with must not breed another.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lanes/safety_profile.h"

namespace sivo::lanes {

enum class ProfileSource { none, stored, candidate };

struct ProfileChoice {
  std::optional<LlamaLaunchSafetyProfile> profile;
  ProfileSource source = ProfileSource::none;
  std::optional<std::string> log_line;
};

// What follows a failed launch.
struct ProfileFailureStep {
  // The launch ran with a profile: that profile is dropped and nothing is learned.
  bool fell_back = false;
  // The dropped profile is the stored one: its settings row is cleared.
  bool clear_stored = false;
  std::string log_line;
};

class LaunchProfileBook {
 public:
  // The profile for the launch on `port` under the settings key: the candidate when there is one,
  // else `stored` (the stored profile, the last that worked), else none. Noted for the port.
  ProfileChoice choose(uint16_t port, const std::string& key, std::optional<LlamaLaunchSafetyProfile> stored);
  // Learned from a failed launch that ran without a profile: tried at the next launch of the key.
  void propose(const std::string& key, LlamaLaunchSafetyProfile candidate);
  // The engine on the port served its first token: the (key, candidate) it ran with, to store;
  // nothing when it ran with the stored profile or none.
  std::optional<std::pair<std::string, LlamaLaunchSafetyProfile>> started(uint16_t port);
  // The launch on the port failed before serving.
  ProfileFailureStep failed(uint16_t port);

 private:
  struct Launch {
    std::string key;
    ProfileSource source = ProfileSource::none;
    bool had_stored = false;
  };
  std::mutex mutex_;
  std::map<std::string, LlamaLaunchSafetyProfile> candidates_;
  std::map<uint16_t, Launch> launches_;
};

}  // namespace sivo::lanes
