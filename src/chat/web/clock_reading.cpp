#include "chat/web/clock_reading.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <stdexcept>

#include "core/json_depth.h"
#include "core/text.h"
#include "sivo_chat_web_embedded.h"

namespace sivo::chat::web {

using nlohmann::json;

std::string_view clock_judge_prompt() { return web_resources::clock_judge_prompt_txt(); }

json clock_judge_schema() {
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = {{"asking_the_timezone", {{"type", "boolean"}}}, {"zone", {{"type", "string"}}}};
  schema["required"] = json::array({"asking_the_timezone", "zone"});
  return schema;
}

json clock_judge_messages(std::string_view message) {
  json system = json::object();
  system["role"] = "system";
  system["content"] = std::string(clock_judge_prompt());
  json user = json::object();
  user["role"] = "user";
  user["content"] = "Message: " + std::string(message);
  return json::array({system, user});
}

std::optional<std::string> parse_clock_zone(std::string_view reply) {
  const json answer = parse_json_or_discarded(reply);
  if (!answer.is_object()) return std::nullopt;
  const auto asking = answer.find("asking_the_timezone");
  const auto zone = answer.find("zone");
  if (asking == answer.end() || !asking->is_boolean() || !asking->get<bool>()) return std::nullopt;
  if (zone == answer.end() || !zone->is_string()) return std::nullopt;
  std::string trimmed(text::trim(zone->get<std::string>()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string clock_place_name(std::string_view zone) {
  const size_t slash = zone.rfind('/');
  std::string place(slash == std::string_view::npos ? zone : zone.substr(slash + 1));
  for (char& c : place)
    if (c == '_') c = ' ';
  return place;
}

std::optional<ClockReading> clock_reading_for_zone(std::string_view zone, std::chrono::system_clock::time_point now) {
  const date::time_zone* tz = nullptr;
  try {
    tz = date::locate_zone(zone);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (tz == nullptr) return std::nullopt;
  const auto local = date::make_zoned(tz, std::chrono::time_point_cast<std::chrono::seconds>(now)).get_local_time();
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::weekday weekday(day);
  const date::hh_mm_ss<std::chrono::seconds> hms(local - day);
  static constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};

  ClockReading r;
  r.zone = std::string(zone);
  r.time = fmt::format("{:02}:{:02}", hms.hours().count(), hms.minutes().count());
  r.date = fmt::format("{} {} {}", kWeekdays[weekday.c_encoding()], static_cast<unsigned>(ymd.day()),
                       kMonths[static_cast<unsigned>(ymd.month()) - 1]);
  r.note = fmt::format(
      "\n\n[computed] The current time in {} is {} on {}. This is computed and exact - state this time, do not "
      "work it out again. Reply in the language the user wrote in.",
      r.zone, r.time, r.date);
  r.answer = fmt::format(
      "The current time in {} is {} on {}. This is computed from the system clock and is exact - state it as "
      "given, and answer in the language the user wrote in.",
      r.zone, r.time, r.date);
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["title"] = clock_place_name(zone);
  data["subtitle"] = r.date;
  data["value"] = r.time;
  data["value_note"] = r.zone;
  data["source"] = "system clock";
  nlohmann::ordered_json card = nlohmann::ordered_json::object();
  card["kind"] = "card";
  card["data"] = data;
  r.card = "\n```sivo-widget\n" + card.dump(-1, ' ', false, json::error_handler_t::replace) + "\n```";
  return r;
}

WeatherParts split_weather_reading(std::string_view text) {
  constexpr std::string_view kMarker = "\nCARD:";
  WeatherParts parts;
  const size_t at = text.find(kMarker);
  if (at != std::string_view::npos) {
    const std::string_view card = text::trim(text.substr(at + kMarker.size()));
    if (!card.empty()) {
      parts.reading = std::string(text.substr(0, at));
      parts.card = std::string(card);
      return parts;
    }
  }
  parts.reading = std::string(text);
  return parts;
}

}  // namespace sivo::chat::web
