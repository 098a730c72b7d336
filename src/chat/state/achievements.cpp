// Awarding the companion's badges.
#include "chat/state/achievements.h"

#include <algorithm>
#include <ctime>
#include <string>

namespace sivo::chat {

const AchievementBadge (&achievement_badges())[12] {
  static constexpr AchievementBadge kBadges[12] = {
      {"First Chat", "Send your first message"},
      {"Chatterbox", "Send 100 messages"},
      {"Marathon Talker", "Send 1000 messages"},
      {"Code Machine", "Complete 10 operator tasks"},
      {"Bug Hunter", "Complete 5 operator tasks"},
      {"Operator Pro", "Complete 50 operator tasks"},
      {"Week Streak", "Use Sivo for 7 consecutive days"},
      {"Month Streak", "Use Sivo for 30 consecutive days"},
      {"Level 5", "Reach level 5"},
      {"Level 10", "Reach level 10"},
      {"Level 25", "Reach level 25"},
      {"Night Owl", "Use Sivo after midnight"},
  };
  return kBadges;
}

void award_achievements(server::CompanionState& r, uint32_t local_seconds_of_day) {
  const bool night = local_seconds_of_day >= 23 * 3600 || local_seconds_of_day < 5 * 3600;
  const bool earned[12] = {r.total_messages >= 1,   r.total_messages >= 100, r.total_messages >= 1000,
                           r.tasks_completed >= 10, r.tasks_completed >= 5,  r.tasks_completed >= 50,
                           r.streak_days >= 7,      r.streak_days >= 30,     r.level >= 5,
                           r.level >= 10,           r.level >= 25,           night};
  for (size_t i = 0; i < 12; ++i) {
    if (!earned[i]) continue;
    const std::string name(achievement_badges()[i].name);
    if (std::find(r.achievements.begin(), r.achievements.end(), name) == r.achievements.end())
      r.achievements.push_back(name);
  }
}

void award_achievements(server::CompanionState& record, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  award_achievements(record, static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec));
}

}  // namespace sivo::chat
