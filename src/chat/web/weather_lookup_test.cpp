// The weather lookup: codes and words, the judge's reply, the place rules, the Open-Meteo reading
// (hours from the place's own offset, the reply-language rule, the card), the fallback service's
// reading, and whole lookups against stand-in Open-Meteo servers with a scripted judge.
#include "chat/web/weather_lookup.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat::web {
namespace {

using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

json weather_card_of(const std::string& text) {
  const auto start = text.find("```sivo-widget\n");
  const auto end = text.rfind("\n```");
  if (start == std::string::npos || end == std::string::npos) return nullptr;
  return json::parse(text.substr(start + 15, end - start - 15), nullptr, false);
}

// Hours from midnight of 2024-05-01 in steps of one, with temperatures 10, 11, ...
json sample_forecast(int utc_offset_seconds) {
  json times = json::array(), temps = json::array(), codes = json::array(), rain = json::array(), wind = json::array();
  for (int h = 0; h < 48; ++h) {
    times.push_back(fmt::format("2024-05-0{}T{:02}:00", 1 + h / 24, h % 24));
    temps.push_back(10 + h);
    codes.push_back(h % 2 == 0 ? 0 : 61);
    rain.push_back(h);
    wind.push_back(5.5);
  }
  return {{"utc_offset_seconds", utc_offset_seconds},
          {"current",
           {{"temperature_2m", 21.5}, {"apparent_temperature", 20.4}, {"relative_humidity_2m", 55},
            {"weather_code", 95}, {"wind_speed_10m", 12.49}}},
          {"hourly",
           {{"time", times}, {"temperature_2m", temps}, {"precipitation_probability", rain}, {"weather_code", codes},
            {"wind_speed_10m", wind}}},
          {"daily",
           {{"time", {"2024-05-01", "2024-05-02", "2024-05-03", "2024-05-04", "2024-05-05"}},
            {"temperature_2m_max", {24.6, 19, 18, 17, 16}},
            {"temperature_2m_min", {12, 9.5, 8, 7, 6}},
            {"precipitation_probability_max", {10, 80, 5, 5, 5}},
            {"weather_code", {2, 63, 0, 0, 0}}}}};
}

TEST(WeatherReading, CodesWordsJudgementAndPlace) {
  EXPECT_EQ(condition_words(weather_code_to_condition(95)), "Thunderstorm");
  EXPECT_EQ(condition_words(weather_code_to_condition(2)), "Partly cloudy");
  EXPECT_EQ(condition_words(weather_code_to_condition(99)), "Thunderstorm");
  EXPECT_EQ(condition_words(weather_code_to_condition(100)), "Cloudy");
  EXPECT_EQ(weather_code_to_condition(86), 338);
  EXPECT_EQ(round_reading(json(-2.5)), -3);
  EXPECT_EQ(round_reading(json("x")), 0);
  EXPECT_EQ(round_reading(json(1e300)), INT64_MAX);

  auto judged = parse_weather_judgement(R"({"about_weather":true,"place":" NULL ","language":" French "})");
  ASSERT_TRUE(judged.has_value());
  EXPECT_FALSE(judged->place.has_value());
  EXPECT_EQ(judged->language, "French");
  EXPECT_FALSE(parse_weather_judgement(R"({"about_weather":"yes"})").has_value());

  WeatherRequest request;
  EXPECT_FALSE(weather_place({.about_weather = true}, request).has_value());
  request.location_text = "  \"Lyon,\nFrance.\"  ";
  EXPECT_EQ(weather_place({.about_weather = true}, request), "Lyon, France");
  request.latitude = 48.85661;
  request.longitude = 2.3522;
  EXPECT_EQ(weather_place({.about_weather = true}, request), "48.8566,2.3522");
  EXPECT_EQ(weather_place({.about_weather = true, .place = "Oslo"}, request), "Oslo");
  WeatherRequest digits;
  digits.location_text = "75001";
  EXPECT_FALSE(weather_place({.about_weather = true}, digits).has_value());
}

TEST(WeatherReading, OpenMeteoHoursStartAtThePlacesOwnHour) {
  // 12:20 UTC is 14:20 at a place two hours ahead; this machine's zone plays no part.
  const auto now = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(12) +
                   std::chrono::minutes(20);
  auto text = open_meteo_reading(sample_forecast(7200), "Paris, France", std::nullopt, now);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with(
      "Current weather for Paris, France: 22C (feels like 20C), Thunderstorm, humidity 55%, wind 12 km/h. Tomorrow: "
      "Rain, high 19C, low 10C, 80% chance of rain. You have this reading and this forecast in hand from Open-Meteo - "
      "answer from them directly rather than saying you cannot check. Write your reply in the language the user "
      "wrote in.\nCARD:\n```sivo-widget\n"))
      << *text;
  const json card = weather_card_of(*text);
  ASSERT_TRUE(card.is_object()) << *text;
  EXPECT_EQ(card["kind"], "weather");
  const json& data = card["data"];
  ASSERT_EQ(data["hours"].size(), 8u);
  EXPECT_EQ(data["hours"][0]["at"], "14:00");
  EXPECT_EQ(data["hours"][1]["at"], "17:00");
  EXPECT_EQ(data["hours"][0]["temp_c"], 24);
  EXPECT_EQ(data["hours"][1]["code"], 296);
  EXPECT_EQ(data["hours"][0]["wind_kph"], 6);
  EXPECT_EQ(data["days"].size(), 4u);
  EXPECT_EQ(data["high_c"], 25);
  EXPECT_EQ(data["code"], 200);
  EXPECT_EQ(data["source"], "Open-Meteo");

  auto german = open_meteo_reading(sample_forecast(0), "Berlin", "German", now);
  ASSERT_TRUE(german.has_value());
  EXPECT_NE(german->find(" Write your whole reply in German, not in English.\nCARD:"), std::string::npos);
  EXPECT_NE(open_meteo_reading(sample_forecast(0), "x", "ENGLISH", now)->find("the language the user wrote in"),
            std::string::npos);
  EXPECT_FALSE(open_meteo_reading(json{{"current", {{"temperature_2m", "warm"}}}}, "x", std::nullopt, now).has_value());
}

TEST(WeatherReading, FallbackServiceReading) {
  const json answer = json::parse(R"({
    "current_condition":[{"temp_C":"18","temp_F":"64","FeelsLikeC":"17","FeelsLikeF":"63","humidity":"70",
      "windspeedMiles":"6","windspeedKmph":"10","winddir16Point":"SW","visibility":"10","uvIndex":"3",
      "precipMM":"0.1","localObsDateTime":"2024-05-01 02:20 PM","weatherCode":"116",
      "weatherDesc":[{"value":"Partly cloudy"}]}],
    "nearest_area":[{"areaName":[{"value":"Lyon"}],"region":[{"value":"Rhone-Alpes"}]}],
    "weather":[{"date":"2024-05-01","maxtempC":"21","mintempC":"11","hourly":[
        {"time":"0","tempC":"12","chanceofrain":"5","weatherCode":"113","windspeedKmph":"4","winddir16Point":"N"},
        {"time":"900","tempC":"15","weatherCode":"116","windspeedKmph":"6","winddir16Point":"NE"},
        {"time":"x"},{"time":"1500","tempC":"20"},{"time":"1800","tempC":"18","chanceofrain":"40","weatherCode":"296"}]},
      {"date":"2024-05-02","maxtempC":"19","mintempC":"9","hourly":[]},{"nodate":true}]})");
  auto text = fallback_weather_reading(answer, "Lyon", "weather.example");
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("[Live weather data \u2014 source: weather.example]\nLocation: Lyon, Rhone-Alpes\n"
                                "Conditions: Partly cloudy\nTemperature: 64\u00B0F / 18\u00B0C (feels like 63\u00B0F / "
                                "17\u00B0C)\nHumidity: 70%\nWind: 6 mph / 10 km/h SW\n"))
      << *text;
  const json data = weather_card_of(*text)["data"];
  EXPECT_EQ(data["temp_c"], 18);
  EXPECT_EQ(data["code"], 116);
  EXPECT_EQ(data["wind_dir"], "SW");
  ASSERT_EQ(data["hours"].size(), 4u);
  EXPECT_EQ(data["hours"][1]["at"], "09:00");
  EXPECT_EQ(data["hours"][1]["precip_chance"], 0);
  ASSERT_EQ(data["days"].size(), 2u);
  EXPECT_EQ(data["days"][0]["code"], 296);
  EXPECT_EQ(data["days"][0]["precip_chance"], 40);
  EXPECT_TRUE(data["days"][1]["code"].is_null());
  EXPECT_FALSE(fallback_weather_reading(json::object(), "x", "y").has_value());
}

struct WeatherRig {
  sivo::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "db.sqlite").string()));
  json forecast = sample_forecast(0);
  std::vector<std::string> asked;
  std::mutex mutex;
  StubHttpServer meteo{[this](const StubRequest& r, StubConnection& c) {
    {
      std::lock_guard lock(mutex);
      asked.push_back(r.target);
    }
    if (r.target.starts_with("/v1/search")) {
      c.send_response(200, "application/json",
                      R"({"results":[{"name":"Paris","country":"France","latitude":48.8566,"longitude":2.3522}]})");
    } else {
      c.send_response(200, "application/json", forecast.dump());
    }
  }};
  StubHttpServer fallback{[](const StubRequest&, StubConnection& c) { c.send_response(200, "application/json", "{}"); }};

  WeatherRig() {
    const std::string base = "http://127.0.0.1:" + std::to_string(meteo.port());
    state->web_search.urls.open_meteo = base;
    state->web_search.urls.weather_fallback = "http://127.0.0.1:" + std::to_string(fallback.port());
  }
  std::optional<std::string> run(WeatherRequest request, std::optional<std::string> reply) {
    WeatherJudge judge = [reply](json) -> boost::asio::awaitable<std::optional<std::string>> { co_return reply; };
    return sivo::testing::run_awaitable(lookup_weather_for_message(*state, std::move(request), judge));
  }
};

TEST(WeatherLookup, GeocodesTheJudgedPlaceAndReadsTheForecast) {
  WeatherRig rig;
  log::Capture capture;
  auto text = rig.run({.message = "quel temps fait-il à Paris"},
                      R"({"about_weather":true,"place":"Paris","language":"French"})");
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("Current weather for Paris, France: 22C")) << *text;
  EXPECT_NE(text->find("Write your whole reply in French, not in English."), std::string::npos);
  EXPECT_TRUE(capture.contains("[Weather] Paris, France via Open-Meteo"));
  ASSERT_EQ(rig.asked.size(), 2u);
  EXPECT_EQ(rig.asked[0], "/v1/search?name=Paris&count=1&format=json");
  EXPECT_TRUE(rig.asked[1].starts_with("/v1/forecast?latitude=48.8566&longitude=2.3522&current=temperature_2m,"));
}

TEST(WeatherLookup, CoordinatesSkipGeocodingAndOtherMessagesGiveNothing) {
  WeatherRig rig;
  auto text = rig.run({.message = "do I need a coat", .latitude = 1.5, .longitude = -2.25},
                      R"({"about_weather":true,"place":"","language":"English"})");
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("Current weather for 1.5000,-2.2500: ")) << *text;
  EXPECT_EQ(rig.asked.size(), 1u);
  EXPECT_FALSE(rig.run({.message = "our relationship is stormy"}, R"({"about_weather":false,"place":"","language":""})")
                   .has_value());
  // A judge that could not answer counts only with the caller's hint.
  EXPECT_FALSE(rig.run({.message = "weather?", .location_text = "Paris"}, std::nullopt).has_value());
  EXPECT_TRUE(rig.run({.message = "weather?", .location_text = "Paris", .hint = true}, std::nullopt).has_value());
}

TEST(WeatherLookup, AForecastWithoutATemperatureGoesToTheFallbackThroughTheScreenedFetcher) {
  WeatherRig rig;
  rig.forecast = json{{"current", json::object()}};
  log::Capture capture;
  // The fallback stand-in listens on loopback, which the screened fetcher never reaches.
  auto text = rig.run({.message = "weather in Paris"}, R"({"about_weather":true,"place":"Paris","language":""})");
  EXPECT_FALSE(text.has_value());
  EXPECT_TRUE(capture.contains("[Weather] Open-Meteo unavailable for Paris - falling back to 127.0.0.1:"));
  EXPECT_EQ(rig.fallback.request_count(), 0u);
}

}  // namespace
}  // namespace sivo::chat::web
