#include "chat/web/weather_lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "chat/decide/decision_call.h"
#include "chat/decide/node_semantic_read.h"
#include "chat/web/web_search.h"
#include "core/json_depth.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "http/async_fetch.h"
#include "http/percent_decode.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/outbound_fetch.h"
#include "sivo_chat_web_embedded.h"

namespace sivo::chat::web {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kForecastQuery =
    "current=temperature_2m,apparent_temperature,relative_humidity_2m,weather_code,wind_speed_10m,wind_"
    "direction_"
    "10m&hourly=temperature_2m,precipitation_probability,weather_code,wind_speed_10m&daily=temperature_2m_"
    "max,"
    "temperature_2m_min,precipitation_probability_max,weather_code&forecast_days=4&timezone=auto";

std::optional<std::string> clean_field(const json& doc, const char* key) {
  if (!doc.contains(key) || !doc[key].is_string()) return std::nullopt;
  std::string v(text::trim(doc[key].get<std::string>()));
  if (v.empty() || text::ascii_lower(v) == "null") return std::nullopt;
  return v;
}

std::optional<double> read_number(std::string_view s) {
  const std::string t(text::trim(s));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

json known(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_number()) return nullptr;
  return round_reading(obj[key]);
}

json list_item(const json& obj, const char* key, size_t i) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_array() || i >= obj[key].size()) return nullptr;
  const json& v = obj[key][i];
  return v.is_number() ? json(round_reading(v)) : json(nullptr);
}

json condition_of(const json& v) {
  if (!v.is_number()) return nullptr;
  return weather_code_to_condition(round_reading(v));
}

std::string fenced_card(const json& card) {
  return "```sivo-widget\n" + card.dump(-1, ' ', false, json::error_handler_t::replace) + "\n```";
}

std::string language_rule(const std::optional<std::string>& language) {
  if (!language || text::ascii_lower(*language) == "english")
    return " Write your reply in the language the user wrote in.";
  return fmt::format(" Write your whole reply in {}, not in English.", *language);
}

// A text value read as a whole number; null otherwise.
json json_text_integer(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return nullptr;
  const std::string t(text::trim(obj[key].get<std::string>()));
  if (t.empty()) return nullptr;
  size_t i = t[0] == '-' ? 1 : 0;
  if (i == t.size()) return nullptr;
  for (size_t j = i; j < t.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(t[j]))) return nullptr;
  try {
    return std::stoll(t);
  } catch (...) {
    return nullptr;
  }
}

std::string first_value(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_array() || obj[key].empty()) return "";
  return text_member_or(obj[key][0], "value");
}

std::string service_name_of(std::string_view base) {
  auto at = base.find("://");
  auto rest = at == std::string_view::npos ? base : base.substr(at + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

HttpRequest weather_request(std::string url, std::chrono::seconds limit) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = {{"User-Agent", "Sivo/1.0"}};
  r.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  r.total_timeout = limit;
  r.max_body_bytes = 2 * 1024 * 1024;
  r.decode_content = true;
  return r;
}

struct Coordinates {
  std::string display;
  double latitude = 0;
  double longitude = 0;
};

// Open-Meteo answers geocoding on a host of its own; a stand-in at another address serves both.
std::string geocoding_base(std::string_view open_meteo) {
  return open_meteo == "https://api.open-meteo.com" ? std::string("https://geocoding-api.open-meteo.com")
                                                    : std::string(open_meteo);
}

asio::awaitable<std::optional<Coordinates>> geocode_place(server::AppState& state, std::string place) {
  const std::string trimmed(text::trim(place));
  const std::string url =
      fmt::format("{}/v1/search?name={}&count=1&format=json",
                  geocoding_base(state.web_search.urls.open_meteo), http::percent_encode_component(trimmed));
  auto answer = co_await http::fetch_awaitable(*state.http_client, weather_request(url, 10s));
  if (!answer || answer->head.status < 200 || answer->head.status > 299) co_return std::nullopt;
  auto doc = parse_json_or_discarded(answer->body);
  if (!doc.is_object() || !doc.contains("results") || !doc["results"].is_array() || doc["results"].empty()) {
    co_return std::nullopt;
  }
  const json& first = doc["results"][0];
  if (!first.is_object() || !first.contains("latitude") || !first["latitude"].is_number() ||
      !first.contains("longitude") || !first["longitude"].is_number()) {
    co_return std::nullopt;
  }
  std::string name =
      first.contains("name") && first["name"].is_string() ? first["name"].get<std::string>() : place;
  if (first.contains("country") && first["country"].is_string())
    name += ", " + first["country"].get<std::string>();
  co_return Coordinates{name, first["latitude"].get<double>(), first["longitude"].get<double>()};
}

asio::awaitable<std::optional<std::string>> fallback_weather(server::AppState& state, std::string place) {
  const std::string base = state.web_search.urls.weather_fallback;
  const std::string service = service_name_of(base);
  log::out(fmt::format("[Weather] Open-Meteo unavailable for {} - falling back to {}", place, service));
  PublicFetchRequest request{
      .url = fmt::format("{}/{}?format=j1", base, http::percent_encode_component(place)),
      .headers = {{"User-Agent", "Sivo/1.0"}},
      .total_timeout = 5s};
  auto fetched = co_await server::fetch_outside_url(state, std::move(request));
  if (!fetched || fetched->response.head.status < 200 || fetched->response.head.status > 299)
    co_return std::nullopt;
  auto doc = parse_json_or_discarded(fetched->response.body);
  co_return fallback_weather_reading(doc, place, service);
}

}  // namespace

int weather_code_to_condition(int64_t c) {
  if (c == 0) return 113;
  if (c == 1 || c == 2) return 116;
  if (c == 3) return 119;
  if (c == 45 || c == 48) return 143;
  if ((c >= 51 && c <= 57) || (c >= 61 && c <= 65) || (c >= 80 && c <= 82)) return 296;
  if (c == 66 || c == 67) return 317;
  if ((c >= 71 && c <= 77) || c == 85 || c == 86) return 338;
  if (c >= 95 && c <= 99) return 200;
  return 119;
}

std::string_view condition_words(int64_t code) {
  switch (code) {
    case 113:
      return "Clear";
    case 116:
      return "Partly cloudy";
    case 143:
      return "Fog";
    case 200:
      return "Thunderstorm";
    case 296:
      return "Rain";
    case 317:
      return "Freezing rain";
    case 338:
      return "Snow";
    default:
      return "Cloudy";
  }
}

int64_t round_reading(const json& value) {
  if (!value.is_number()) return 0;
  if (value.is_number_integer())
    return value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX
                                                                                     : value.get<int64_t>();
  const double d = value.get<double>();
  if (std::isnan(d)) return 0;
  const double r = std::round(d);
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

json weather_judge_schema() {
  return {{"type", "object"},
          {"required", {"about_weather", "place", "language"}},
          {"properties",
           {{"about_weather", {{"type", "boolean"}}},
            {"place", {{"type", "string"}}},
            {"language", {{"type", "string"}}}}}};
}

json weather_judge_messages(std::string_view message) {
  return json::array(
      {{{"role", "system"}, {"content", std::string(web_resources::weather_judge_prompt_txt())}},
       {{"role", "user"}, {"content", fmt::format("Message: {}", message)}}});
}

std::optional<WeatherJudgement> parse_weather_judgement(std::string_view reply) {
  auto doc = parse_json_or_discarded(reply);
  if (!doc.is_object() || !doc.contains("about_weather") || !doc["about_weather"].is_boolean())
    return std::nullopt;
  return WeatherJudgement{doc["about_weather"].get<bool>(), clean_field(doc, "place"),
                          clean_field(doc, "language")};
}

std::optional<std::string> weather_place(const WeatherJudgement& judged, const WeatherRequest& request) {
  if (judged.place) return judged.place;
  if (request.latitude && request.longitude)
    return fmt::format("{:.4f},{:.4f}", *request.latitude, *request.longitude);
  if (!request.location_text) return std::nullopt;
  std::string flat = *request.location_text;
  for (char& c : flat)
    if (c == '\n') c = ' ';
  std::string_view v = flat;
  while (true) {
    const auto before = v.size();
    v = text::trim(v);
    v = text::strip_chars(v, "\"',.");
    if (v.size() == before) break;
  }
  std::string cleaned = text::collapse_white_space(v);
  if (cleaned.size() < 2 || cleaned.size() > 80) return std::nullopt;
  if (std::all_of(cleaned.begin(), cleaned.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return cleaned;
}

std::optional<std::string> open_meteo_reading(const json& forecast, std::string_view display_name,
                                              const std::optional<std::string>& language,
                                              std::chrono::system_clock::time_point now) {
  if (!forecast.is_object() || !forecast.contains("current") || !forecast["current"].is_object())
    return std::nullopt;
  const json& cur = forecast["current"];
  if (!cur.contains("temperature_2m") || !cur["temperature_2m"].is_number()) return std::nullopt;
  const int64_t temp = round_reading(cur["temperature_2m"]);
  const json feels = known(cur, "apparent_temperature");
  const json humidity = known(cur, "relative_humidity_2m");
  const json wind = known(cur, "wind_speed_10m");
  const json code = cur.contains("weather_code") ? condition_of(cur["weather_code"]) : json(nullptr);
  const std::string words(condition_words(code.is_number() ? code.get<int64_t>() : 119));

  // The hour the place is at now: its offset from UTC, as the forecast states it.
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  if (forecast.contains("utc_offset_seconds") && forecast["utc_offset_seconds"].is_number()) {
    t += static_cast<std::time_t>(round_reading(forecast["utc_offset_seconds"]));
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char hour_key[32];
  std::strftime(hour_key, sizeof hour_key, "%Y-%m-%dT%H", &tm);

  json hours = json::array();
  const json& hourly = forecast.contains("hourly") ? forecast["hourly"] : json::object();
  if (hourly.is_object() && hourly.contains("time") && hourly["time"].is_array()) {
    const json& times = hourly["time"];
    size_t start = times.size();
    for (size_t i = 0; i < times.size(); ++i) {
      if (times[i].is_string() && times[i].get<std::string>() >= std::string(hour_key)) {
        start = i;
        break;
      }
    }
    for (size_t i = start; i < times.size() && hours.size() < 8; i += 3) {
      const std::string at = times[i].is_string() ? times[i].get<std::string>() : "";
      const auto tpos = at.find('T');
      const json hc = hourly.contains("weather_code") && hourly["weather_code"].is_array() &&
                              i < hourly["weather_code"].size()
                          ? condition_of(hourly["weather_code"][i])
                          : json(nullptr);
      hours.push_back({{"at", tpos == std::string::npos ? at : at.substr(tpos + 1)},
                       {"temp_c", list_item(hourly, "temperature_2m", i)},
                       {"precip_chance", list_item(hourly, "precipitation_probability", i)},
                       {"code", hc},
                       {"wind_kph", list_item(hourly, "wind_speed_10m", i)}});
    }
  }
  json days = json::array();
  const json& daily = forecast.contains("daily") ? forecast["daily"] : json::object();
  if (daily.is_object() && daily.contains("time") && daily["time"].is_array()) {
    for (size_t i = 0; i < daily["time"].size() && i < 4; ++i) {
      const json dc = daily.contains("weather_code") && daily["weather_code"].is_array() &&
                              i < daily["weather_code"].size()
                          ? condition_of(daily["weather_code"][i])
                          : json(nullptr);
      days.push_back({{"date", daily["time"][i].is_string() ? daily["time"][i].get<std::string>() : ""},
                      {"high_c", list_item(daily, "temperature_2m_max", i)},
                      {"low_c", list_item(daily, "temperature_2m_min", i)},
                      {"precip_chance", list_item(daily, "precipitation_probability_max", i)},
                      {"code", dc}});
    }
  }
  std::string tomorrow;
  if (days.size() > 1) {
    const json& d = days[1];
    tomorrow =
        fmt::format(" Tomorrow: {}{}{}, {}% chance of rain.",
                    condition_words(d["code"].is_number() ? d["code"].get<int64_t>() : 119),
                    d["high_c"].is_number() ? fmt::format(", high {}C", d["high_c"].get<int64_t>()) : "",
                    d["low_c"].is_number() ? fmt::format(", low {}C", d["low_c"].get<int64_t>()) : "",
                    d["precip_chance"].is_number() ? d["precip_chance"].get<int64_t>() : 0);
  }
  const std::string reading = fmt::format(
      "Current weather for {}: {}C{}, {}{}{}.{} You have this reading and this forecast in hand from "
      "Open-Meteo - answer "
      "from them directly rather than saying you cannot check.{}",
      display_name, temp, feels.is_number() ? fmt::format(" (feels like {}C)", feels.get<int64_t>()) : "",
      words, humidity.is_number() ? fmt::format(", humidity {}%", humidity.get<int64_t>()) : "",
      wind.is_number() ? fmt::format(", wind {} km/h", wind.get<int64_t>()) : "", tomorrow,
      language_rule(language));
  const json today = days.empty() ? json::object() : days[0];
  json card = {{"kind", "weather"},
               {"data",
                {{"place", std::string(display_name)},
                 {"temp_c", temp},
                 {"feels_c", feels},
                 {"description", words},
                 {"high_c", today.value("high_c", json(nullptr))},
                 {"low_c", today.value("low_c", json(nullptr))},
                 {"precip_chance", today.value("precip_chance", json(nullptr))},
                 {"code", code},
                 {"wind_kph", wind},
                 {"humidity", humidity},
                 {"hours", hours},
                 {"days", days},
                 {"source", "Open-Meteo"}}}};
  return reading + "\nCARD:\n" + fenced_card(card);
}

std::optional<std::string> fallback_weather_reading(const json& answer, std::string_view place,
                                                    std::string_view service_name) {
  if (!answer.is_object() || !answer.contains("current_condition") ||
      !answer["current_condition"].is_array() || answer["current_condition"].empty() ||
      !answer["current_condition"][0].is_object()) {
    return std::nullopt;
  }
  const json& c = answer["current_condition"][0];
  std::string desc = first_value(c, "weatherDesc");
  if (desc.empty()) desc = "Unknown";
  std::string location(place);
  if (answer.contains("nearest_area") && answer["nearest_area"].is_array() &&
      !answer["nearest_area"].empty()) {
    const json& area = answer["nearest_area"][0];
    const std::string name = first_value(area, "areaName");
    const std::string region = first_value(area, "region");
    if (!name.empty() || !region.empty()) location = name + ", " + region;
  }
  const std::string reading = fmt::format(
      "[Live weather data \u2014 source: {}]\nLocation: {}\nConditions: {}\nTemperature: {}\u00B0F / "
      "{}\u00B0C (feels like "
      "{}\u00B0F / {}\u00B0C)\nHumidity: {}%\nWind: {} mph / {} km/h {}\nVisibility: {} km | UV index: {} | "
      "Precipitation: "
      "{} mm\nObserved: {}\nPresent this weather data naturally to the user. Do not claim you lack real-time "
      "access.\nCARD:",
      service_name, location, desc, text_member_or(c, "temp_F"), text_member_or(c, "temp_C"),
      text_member_or(c, "FeelsLikeF"), text_member_or(c, "FeelsLikeC"), text_member_or(c, "humidity"),
      text_member_or(c, "windspeedMiles"), text_member_or(c, "windspeedKmph"),
      text_member_or(c, "winddir16Point"), text_member_or(c, "visibility"), text_member_or(c, "uvIndex"),
      text_member_or(c, "precipMM"), text_member_or(c, "localObsDateTime"));
  json days = json::array();
  json hours = json::array();
  const json weather =
      answer.contains("weather") && answer["weather"].is_array() ? answer["weather"] : json::array();
  for (size_t d = 0; d < weather.size(); ++d) {
    const json& day = weather[d];
    if (!day.is_object() || !day.contains("date") || !day["date"].is_string()) continue;
    const json hourly = day.contains("hourly") && day["hourly"].is_array() ? day["hourly"] : json::array();
    const json fifth = hourly.size() >= 5 ? hourly[4] : json::object();
    const json chance = json_text_integer(fifth, "chanceofrain");
    days.push_back({{"date", day["date"]},
                    {"high_c", json_text_integer(day, "maxtempC")},
                    {"low_c", json_text_integer(day, "mintempC")},
                    {"code", json_text_integer(fifth, "weatherCode")},
                    {"precip_chance", chance.is_null() ? json(0) : chance}});
  }
  if (!weather.empty() && weather[0].is_object() && weather[0].contains("hourly") &&
      weather[0]["hourly"].is_array()) {
    for (const json& h : weather[0]["hourly"]) {
      const json time = json_text_integer(h, "time");
      if (time.is_null()) continue;
      const json chance = json_text_integer(h, "chanceofrain");
      hours.push_back({{"at", fmt::format("{:02}:00", time.get<int64_t>() / 100)},
                       {"temp_c", json_text_integer(h, "tempC")},
                       {"precip_chance", chance.is_null() ? json(0) : chance},
                       {"code", json_text_integer(h, "weatherCode")},
                       {"wind_kph", json_text_integer(h, "windspeedKmph")},
                       {"wind_dir", text_member_or(h, "winddir16Point")}});
    }
  }
  const json first_day = weather.empty() ? json::object() : weather[0];
  json card = {{"kind", "weather"},
               {"data",
                {{"place", location},
                 {"temp_c", json_text_integer(c, "temp_C")},
                 {"feels_c", json_text_integer(c, "FeelsLikeC")},
                 {"description", desc},
                 {"high_c", json_text_integer(first_day, "maxtempC")},
                 {"low_c", json_text_integer(first_day, "mintempC")},
                 {"precip_chance", days.empty() ? json(nullptr) : days[0]["precip_chance"]},
                 {"code", json_text_integer(c, "weatherCode")},
                 {"wind_kph", json_text_integer(c, "windspeedKmph")},
                 {"wind_dir", text_member_or(c, "winddir16Point")},
                 {"humidity", json_text_integer(c, "humidity")},
                 {"hours", hours},
                 {"days", days},
                 {"source", std::string(service_name)}}}};
  return reading + "\n" + fenced_card(card);
}

WeatherJudge node_weather_judge(server::AppState& state, uint16_t lane_port) {
  server::AppState* app = &state;
  return [app, lane_port](json messages) -> asio::awaitable<std::optional<std::string>> {
    auto gather = [app] { return node_decision_lanes(*app); };
    DecisionLanes lanes = co_await server::run_blocking_work(*app, gather);
    auto call = ask_lane_for_decision(lanes, weather_judge_schema(), std::move(messages), 60, lane_port);
    auto reply = co_await std::move(call);
    if (!reply) co_return std::nullopt;
    co_return std::move(*reply);
  };
}

asio::awaitable<std::optional<std::string>> lookup_weather_for_message(server::AppState& state,
                                                                       WeatherRequest request,
                                                                       WeatherJudge judge) {
  json messages = weather_judge_messages(request.message);
  auto asked = judge(std::move(messages));
  std::optional<std::string> reply = co_await std::move(asked);
  std::optional<WeatherJudgement> judged = reply ? parse_weather_judgement(*reply) : std::nullopt;
  if (!judged) {
    if (!request.hint) co_return std::nullopt;
    judged = WeatherJudgement{.about_weather = true};
  }
  if (!judged->about_weather) co_return std::nullopt;
  const auto place = weather_place(*judged, request);
  if (!place) co_return std::nullopt;

  std::optional<Coordinates> where;
  const auto comma = place->find(',');
  if (comma != std::string::npos) {
    const auto lat = read_number(std::string_view(*place).substr(0, comma));
    const auto lon = read_number(std::string_view(*place).substr(comma + 1));
    if (lat && lon) where = Coordinates{*place, *lat, *lon};
  }
  if (!where) where = co_await geocode_place(state, *place);
  if (!where) co_return co_await fallback_weather(state, *place);

  const std::string url =
      fmt::format("{}/v1/forecast?latitude={:.4f}&longitude={:.4f}&{}", state.web_search.urls.open_meteo,
                  where->latitude, where->longitude, kForecastQuery);
  auto answer = co_await http::fetch_awaitable(*state.http_client, weather_request(url, 12s));
  std::optional<std::string> reading;
  if (answer && answer->head.status >= 200 && answer->head.status <= 299) {
    reading = open_meteo_reading(parse_json_or_discarded(answer->body), where->display, judged->language,
                                 state.auth.clock->system_now());
  }
  if (!reading) co_return co_await fallback_weather(state, *place);
  log::out(fmt::format("[Weather] {} via Open-Meteo", where->display));
  co_return reading;
}

}  // namespace sivo::chat::web
