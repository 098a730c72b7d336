// Time and weather in a chat turn: a short decision read says whether the message asks what time
// it is somewhere and in which IANA zone; the time there is computed from the system clock and
// the zone database, never searched. The weather reading's text and its card are told apart here
// too. Either answer makes a web search for the turn unnecessary.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::chat::web {

// The answer limit of the clock judge's decision read.
inline constexpr uint32_t kClockJudgeMaxTokens = 40;

std::string_view clock_judge_prompt();
nlohmann::json clock_judge_schema();
// system: the clock prompt; user: "Message: " + the message.
nlohmann::json clock_judge_messages(std::string_view message);
// The zone the judge named: "asking_the_timezone" true and a non-empty trimmed "zone".
std::optional<std::string> parse_clock_zone(std::string_view reply);

// The zone name's last segment with "_" as blanks (America/New_York gives "New York").
std::string clock_place_name(std::string_view zone);

struct ClockReading {
  std::string zone;
  std::string time;    // "%H:%M" in the zone
  std::string date;    // "%A %-d %B" in the zone
  std::string note;    // appended to the user's message
  std::string answer;  // the turn's clock answer
  std::string card;    // "\n```sivo-widget\n{json}\n```"
};

// The reading of `zone` at `now`; none when the zone database does not know the name.
std::optional<ClockReading> clock_reading_for_zone(std::string_view zone, std::chrono::system_clock::time_point now);

struct WeatherParts {
  std::string reading;
  std::optional<std::string> card;
};
// Split at the first "\nCARD:"; with nothing but blanks after it the whole text stays the reading.
WeatherParts split_weather_reading(std::string_view text);

}  // namespace sivo::chat::web
