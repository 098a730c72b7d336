#include "lanes/launch_profile_book.h"

#include <fmt/format.h>

namespace sivo::lanes {

ProfileChoice LaunchProfileBook::choose(uint16_t port, const std::string& key,
                                        std::optional<LlamaLaunchSafetyProfile> stored) {
  std::lock_guard lock(mutex_);
  ProfileChoice choice;
  Launch launch{key, ProfileSource::none, stored.has_value()};
  if (auto it = candidates_.find(key); it != candidates_.end()) {
    choice.profile = it->second;
    choice.source = launch.source = ProfileSource::candidate;
    choice.log_line = fmt::format(
        "[Sivo] Trying the llama launch safety profile learned from the last failure on port {} (kept "
        "once an engine starts with it)",
        port);
  } else if (stored) {
    choice.profile = std::move(stored);
    choice.source = launch.source = ProfileSource::stored;
  }
  launches_[port] = std::move(launch);
  return choice;
}

void LaunchProfileBook::propose(const std::string& key, LlamaLaunchSafetyProfile candidate) {
  std::lock_guard lock(mutex_);
  candidates_[key] = std::move(candidate);
}

std::optional<std::pair<std::string, LlamaLaunchSafetyProfile>> LaunchProfileBook::started(uint16_t port) {
  std::lock_guard lock(mutex_);
  auto it = launches_.find(port);
  if (it == launches_.end()) return std::nullopt;
  const Launch launch = it->second;
  launches_.erase(it);
  if (launch.source != ProfileSource::candidate) return std::nullopt;
  auto c = candidates_.find(launch.key);
  if (c == candidates_.end()) return std::nullopt;
  std::pair<std::string, LlamaLaunchSafetyProfile> kept{launch.key, std::move(c->second)};
  candidates_.erase(c);
  return kept;
}

ProfileFailureStep LaunchProfileBook::failed(uint16_t port) {
  std::lock_guard lock(mutex_);
  ProfileFailureStep step;
  auto it = launches_.find(port);
  if (it == launches_.end()) return step;
  const Launch launch = it->second;
  launches_.erase(it);
  if (launch.source == ProfileSource::candidate) {
    candidates_.erase(launch.key);
    step.fell_back = true;
    step.log_line = fmt::format(
        "[Sivo] llama launch on port {} failed with the safety profile learned from the last failure; it is "
        "not kept, and the next launch uses {}",
        port, launch.had_stored ? "the stored profile that last worked" : "no safety profile");
  } else if (launch.source == ProfileSource::stored) {
    step.fell_back = step.clear_stored = true;
    step.log_line = fmt::format(
        "[Sivo] llama launch on port {} failed with the stored safety profile {}; it is cleared, and the "
        "next launch uses no safety profile",
        port, launch.key);
  }
  return step;
}

}  // namespace sivo::lanes
