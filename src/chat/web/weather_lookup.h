// The weather reading of a chat message: a short decision read judges whether the message asks
// about the weather and which place it names; the place is resolved with Open-Meteo's geocoding;
// Open-Meteo's forecast gives the current reading, the next hours (in the place's own time) and
// four days. The result is a reading text for the model followed by a weather card for the UI.
// When Open-Meteo cannot be used, a public fallback service is asked through the screened fetcher.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::server {
struct AppState;
}

namespace sivo::chat::web {

struct WeatherRequest {
  std::string message;
  uint16_t lane_port = 0;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> location_text;
  bool hint = false;  // the caller's own reading found a weather question
};

struct WeatherJudgement {
  bool about_weather = false;
  std::optional<std::string> place;
  std::optional<std::string> language;
};

// The judge's reply text for the messages, or nothing when the call failed.
using WeatherJudge = std::function<boost::asio::awaitable<std::optional<std::string>>(nlohmann::json messages)>;

int weather_code_to_condition(int64_t wmo_code);
std::string_view condition_words(int64_t condition_code);
// Nearest whole number (halves away from zero); not a number gives 0; clamped to 64 bits.
int64_t round_reading(const nlohmann::json& value);

std::optional<WeatherJudgement> parse_weather_judgement(std::string_view reply);
nlohmann::json weather_judge_messages(std::string_view message);
nlohmann::json weather_judge_schema();
// The place: the judged one, the saved coordinates, else the cleaned location text.
std::optional<std::string> weather_place(const WeatherJudgement& judged, const WeatherRequest& request);
// The reading text and card from an Open-Meteo forecast; nothing without a current temperature.
// `now` is the moment read; the hours start at the place's own hour (utc_offset_seconds).
std::optional<std::string> open_meteo_reading(const nlohmann::json& forecast, std::string_view display_name,
                                              const std::optional<std::string>& language,
                                              std::chrono::system_clock::time_point now);
// The reading text and card from the fallback service's JSON; nothing when it lacks a reading.
std::optional<std::string> fallback_weather_reading(const nlohmann::json& answer, std::string_view place,
                                                    std::string_view service_name);

// The node's judge: a decision read on the lane with at most 60 tokens.
WeatherJudge node_weather_judge(server::AppState& state, uint16_t lane_port);

boost::asio::awaitable<std::optional<std::string>> lookup_weather_for_message(server::AppState& state,
                                                                              WeatherRequest request,
                                                                              WeatherJudge judge);

}  // namespace sivo::chat::web
