#include "chat/decide/intent_routing.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "chat/decide/node_semantic_read.h"
#include "chat/state/chat_state.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "sivo_chat_decide_embedded.h"

namespace sivo::chat {

namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::milliseconds;

std::string_view intent_prompt() { return decide_resources::intent_prompt_txt(); }
std::string_view media_intent_prompt() { return decide_resources::media_prompt_txt(); }

json intent_fallback(std::string_view reason) {
  return {{"intent", "chat"}, {"confidence", 0}, {"source", "server_conservative_fallback"}, {"reason", reason}};
}

namespace {

const std::map<std::string, std::string, std::less<>>& label_synonyms() {
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> t;
    const std::pair<const char*, std::vector<const char*>> rows[] = {
        {"chat", {"chat", "answer", "discuss", "discussion", "explain", "explanation", "status", "audit", "roadmap"}},
        {"media_generate_image",
         {"image", "still_image", "picture", "photo", "generate_image", "image_generation", "media_image",
          "media_generateimage", "media_generate_image"}},
        {"media_generate_video",
         {"video", "moving_video", "animation", "generate_video", "video_generation", "media_video",
          "media_generatevideo", "media_generate_video"}},
        {"media_model_setup_or_upgrade", {"media_setup", "model_setup", "setup_media", "media_model_setup_or_upgrade"}},
        {"camera_or_screen_understanding",
         {"camera", "screen_understanding", "vision_understanding", "camera_or_screen_understanding"}},
        {"app_setting_change", {"setting", "settings", "change_settings", "theme_change", "app_setting_change"}},
        {"model_switch", {"switch_model", "change_model", "select_model", "model_switch"}},
        {"operator_task", {"operator", "tool_task", "action", "work", "operator_task"}},
        {"web_research", {"web_re_search", "research", "web", "search", "internet_search", "web_research"}},
        {"memory_request", {"memory", "recall_memory", "memory_request"}},
    };
    for (const auto& [canonical, names] : rows)
      for (const char* name : names) t.emplace(name, canonical);
    return t;
  }();
  return table;
}

std::optional<std::string> bare_label_intent(std::string_view word) {
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> t;
    const std::pair<const char*, std::vector<const char*>> rows[] = {
        {"chat", {"a", "chat", "answer", "discuss"}},
        {"operator_task", {"b", "operator", "operator_task", "action", "work"}},
        {"media_generate_image", {"c", "image", "media_generate_image", "generate_image"}},
        {"media_generate_video", {"d", "video", "media_generate_video", "generate_video"}},
        {"web_research", {"e", "web", "web_research", "search", "research"}},
        {"app_setting_change", {"f", "setting", "settings", "app_setting_change"}},
        {"model_switch", {"g", "model", "model_switch", "switch"}},
    };
    for (const auto& [canonical, names] : rows)
      for (const char* name : names) t.emplace(name, canonical);
    return t;
  }();
  if (auto it = table.find(word); it != table.end()) return it->second;
  const std::pair<std::string_view, std::string_view> prefixes[] = {
      {"web_resear", "web_research"},         {"media_generate_image", "media_generate_image"},
      {"media_generate_video", "media_generate_video"}, {"operator_task", "operator_task"},
      {"app_setting", "app_setting_change"},  {"model_switch", "model_switch"}};
  for (const auto& [prefix, intent] : prefixes)
    if (word.starts_with(prefix)) return std::string(intent);
  return std::nullopt;
}

std::optional<json> parse_object(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return std::nullopt;
}

// The first balanced {...} from the first "{", braces counted outside strings.
std::optional<std::string_view> first_balanced_object(std::string_view text) {
  const size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) return text.substr(start, i - start + 1);
  }
  return std::nullopt;
}

std::string cut_chars(std::string_view s, size_t n) { return text::utf8_prefix_chars(s, n); }

std::string trimmed_lower(const json& value) {
  return value.is_string() ? text::ascii_lower(text::trim(value.get_ref<const std::string&>())) : std::string();
}

std::optional<std::string> setting_action(std::string_view raw) {
  const std::pair<std::string_view, std::vector<std::string_view>> rows[] = {
      {"theme", {"theme", "dark_mode", "light_mode", "appearance"}},
      {"accent", {"accent", "accent_color", "highlight", "color", "colour"}},
      {"gpu_mode", {"gpu_mode", "gpu", "gpus", "vram", "combine_gpus"}},
      {"open_settings", {"open_settings", "settings", "open"}},
      {"mascot", {"mascot", "companion", "animal", "character"}},
      {"open_page", {"open_page", "page", "navigate", "go_to", "dashboard", "workbench"}}};
  for (const auto& [action, names] : rows)
    if (std::find(names.begin(), names.end(), raw) != names.end()) return std::string(action);
  return std::nullopt;
}

std::optional<std::string> setting_value(std::string_view action, std::string_view value) {
  auto among = [&](std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), value) != words.end();
  };
  if (action == "theme") {
    if (among({"light", "day", "bright"})) return "light";
    if (among({"dark", "night"})) return "dark";
    return std::nullopt;
  }
  if (action == "gpu_mode") {
    if (among({"all", "combined", "combine", "multi", "multi_gpu", "every", "both"})) return "all";
    if (among({"single", "one", "solo"})) return "single";
    return std::nullopt;
  }
  if (action == "open_settings" || value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> normalize_intent_label(const json& value) {
  const json* label = &value;
  if (value.is_object()) {
    auto it = value.find("intent");
    if (it == value.end()) return std::nullopt;
    label = &*it;
  }
  if (!label->is_string()) return std::nullopt;
  std::string s = text::ascii_lower(text::trim(label->get_ref<const std::string&>()));
  std::replace_if(s.begin(), s.end(), [](char c) { return c == ' ' || c == '-' || c == '/'; }, '_');
  for (size_t at; (at = s.find("__")) != std::string::npos;) s.erase(at, 1);
  while (!s.empty() && s.front() == '_') s.erase(s.begin());
  while (!s.empty() && s.back() == '_') s.pop_back();
  const auto& table = label_synonyms();
  if (auto it = table.find(s); it != table.end()) return it->second;
  return std::nullopt;
}

double read_intent_confidence(const json& object) {
  if (!object.is_object() || !object.contains("confidence")) return 0;
  const json& c = object["confidence"];
  if (c.is_number()) return std::clamp(c.get<double>(), 0.0, 1.0);
  if (!c.is_string()) return 0;
  const std::string_view s = text::trim(c.get_ref<const std::string&>());
  double number = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
  if (!s.empty() && ec == std::errc() && end == s.data() + s.size() && std::isfinite(number)) {
    if (number > 1) number /= 100;
    return std::clamp(number, 0.0, 1.0);
  }
  const std::string word = text::ascii_lower(s);
  if (word == "certain" || word == "high" || word == "yes") return 0.9;
  if (word == "medium" || word == "likely") return 0.75;
  if (word == "low" || word == "uncertain") return 0.35;
  return 0;
}

std::optional<json> parse_intent_reply(std::string_view reply) {
  const std::string_view text = text::trim(reply);
  if (auto whole = parse_object(text)) return whole;
  if (const size_t fence = text.find("```"); fence != std::string_view::npos) {
    std::string_view inside = text.substr(fence + 3);
    if (inside.size() >= 4 && text::ascii_lower(inside.substr(0, 4)) == "json") inside.remove_prefix(4);
    if (const size_t close = inside.find("```"); close != std::string_view::npos) inside = inside.substr(0, close);
    if (auto fenced = parse_object(text::trim(inside))) return fenced;
  }
  if (auto span = first_balanced_object(text))
    if (auto object = parse_object(*span)) return object;

  constexpr std::string_view kEdge = " \t\r\n\"'(),-.:;>`";
  std::string_view label = text;
  while (!label.empty() && kEdge.find(label.front()) != std::string_view::npos) label.remove_prefix(1);
  while (!label.empty() && kEdge.find(label.back()) != std::string_view::npos) label.remove_suffix(1);
  std::string word = text::ascii_lower(label);
  const size_t stop = word.find_first_of(" \t\r\n(),:;");
  if (stop != std::string::npos) word.resize(stop);
  std::optional<std::string> intent = bare_label_intent(word);
  if (!intent) return std::nullopt;
  return json{{"intent", *intent}, {"confidence", 0.9}, {"source", "server_semantic_label_preflight"}};
}

void normalize_intent_record(json& record) {
  if (!record.is_object()) record = json::object();
  const std::string intent = normalize_intent_label(record).value_or("chat");
  double confidence = read_intent_confidence(record);
  if (confidence <= 0 && intent == "chat") confidence = 0.82;

  const bool media = intent == "media_generate_image" || intent == "media_generate_video";
  if (media) {
    std::string prompt;
    for (const char* key : {"media_prompt_en", "prompt_en", "generation_prompt", "prompt"}) {
      if (record.contains(key) && record[key].is_string()) {
        prompt = std::string(text::trim(record[key].get_ref<const std::string&>()));
        if (!prompt.empty()) break;
      }
    }
    if (prompt.empty()) record.erase("media_prompt_en");
    else record["media_prompt_en"] = cut_chars(prompt, 240);
  } else {
    record.erase("media_prompt_en");
  }
  record.erase("prompt_en");

  if (intent == "app_setting_change") {
    std::optional<std::string> action =
        record.contains("setting_action") ? setting_action(trimmed_lower(record["setting_action"])) : std::nullopt;
    if (action) {
      record["setting_action"] = *action;
      std::optional<std::string> value =
          record.contains("setting_value") ? setting_value(*action, trimmed_lower(record["setting_value"]))
                                           : std::nullopt;
      if (value) record["setting_value"] = *value;
      else record.erase("setting_value");
    } else {
      record.erase("setting_action");
      record.erase("setting_value");
    }
    record.erase("model_ref");
  } else if (intent == "model_switch") {
    std::string ref = record.contains("model_ref") && record["model_ref"].is_string()
                          ? std::string(text::trim(record["model_ref"].get_ref<const std::string&>()))
                          : std::string();
    if (ref.empty()) record.erase("model_ref");
    else record["model_ref"] = ref;
    record.erase("setting_action");
    record.erase("setting_value");
  } else {
    record.erase("setting_action");
    record.erase("setting_value");
    record.erase("model_ref");
  }

  const std::string ack = record.contains("ack") && record["ack"].is_string()
                              ? std::string(text::trim(record["ack"].get_ref<const std::string&>()))
                              : std::string();
  if (ack.empty()) record.erase("ack");
  else record["ack"] = cut_chars(ack, 160);

  json missing = json::array();
  if (intent == "operator_task" && record.contains("missing_inputs") && record["missing_inputs"].is_array()) {
    const json& items = record["missing_inputs"];
    for (size_t i = 0; i < items.size() && i < 3; ++i) {
      if (!items[i].is_string()) continue;
      const std::string_view item = text::trim(items[i].get_ref<const std::string&>());
      if (!item.empty()) missing.push_back(cut_chars(item, 90));
    }
  }
  if (missing.empty()) record.erase("missing_inputs");
  else record["missing_inputs"] = std::move(missing);

  record["intent"] = intent;
  record["confidence"] = std::clamp(confidence, 0.0, 1.0);
  if (!record.contains("source")) record["source"] = "server_semantic_preflight";
  if (!record.contains("requires_confirmation")) record["requires_confirmation"] = true;
  log::out(fmt::format("[Intent] verdict={} conf={:.2f} src={}", intent, record["confidence"].get<double>(),
                       record["source"].is_string() ? record["source"].get<std::string>() : dump_json(record["source"])));
}

asio::awaitable<json> classify_message_intent(const IntentServices& services, const json& input) {
  const Clock& clock = *services.clock;
  if (services.last_read_secs)
    services.last_read_secs->store(
        std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
  const json empty;
  const json& text_value = input.is_object() && input.contains("text") ? input["text"] : empty;
  const std::string text(text_value.is_string() ? text::trim(text_value.get_ref<const std::string&>()) : "");
  if (text.empty()) co_return intent_fallback("empty text");
  std::string surface = "chat";
  if (input.contains("surface") && input["surface"].is_string() && !input["surface"].get<std::string>().empty())
    surface = input["surface"].get<std::string>();
  const bool debug_raw = input.contains("debug_raw") && input["debug_raw"] == true;

  const auto started = clock.steady_now();
  const json messages = json::array({{{"role", "system"}, {"content", intent_prompt()}},
                                     {{"role", "user"}, {"content", fmt::format("Request: {}\n\nSurface: {}", text, surface)}}});
  auto first_read = bounded_semantic_read(services.read, messages, services.chat_port, milliseconds(2600));
  std::optional<SemanticReadOutcome> first = co_await std::move(first_read);
  json record;
  if (!first) {
    log::out("[IntentRoute] timed out → nobody read this request, so it takes the general route: a conversation");
    record = {{"intent", "chat"},
              {"confidence", 0},
              {"source", "server_conservative_fallback"},
              {"reason", "semantic preflight timed out"},
              {"timed_out", true}};
  } else if (!first->answered) {
    log::out(fmt::format(
        "[IntentRoute] lane error → nobody read this request, so it takes the general route: a conversation ({})",
        first->text));
    record = intent_fallback(fmt::format("semantic preflight failed: {}", first->text));
  } else if (std::optional<json> parsed = parse_intent_reply(first->text); !parsed) {
    log::out("[IntentRoute] the classifier answered something this cannot read → nobody read this request, so it "
             "takes the general route: a conversation");
    record = intent_fallback("semantic response was not valid JSON");
  } else {
    record = std::move(*parsed);
    if (debug_raw) record["_raw"] = first->text;
    normalize_intent_record(record);
  }

  const auto spent = std::chrono::duration_cast<milliseconds>(clock.steady_now() - started);
  const milliseconds left = milliseconds(2600) - spent;
  if (record["intent"] == "chat" && left >= milliseconds(120)) {
    const json media_messages = json::array({{{"role", "system"}, {"content", media_intent_prompt()}},
                                             {{"role", "user"}, {"content", fmt::format("Request: {}", text)}}});
    auto media_read = bounded_semantic_read(services.read, media_messages, services.chat_port, milliseconds(120));
    std::optional<SemanticReadOutcome> media = co_await std::move(media_read);
    if (media && media->answered) {
      if (std::optional<json> parsed = parse_intent_reply(media->text)) {
        json media_record = std::move(*parsed);
        if (debug_raw) media_record["_media_raw"] = media->text;
        normalize_intent_record(media_record);
        const bool makes_media = media_record["intent"] == "media_generate_image" ||
                                 media_record["intent"] == "media_generate_video";
        if (makes_media && media_record["confidence"].get<double>() >= kIntentCountsAt) record = std::move(media_record);
      }
    }
  }
  co_return record;
}

asio::awaitable<json> classify_message_intent(server::AppState& state, const json& input) {
  IntentServices services{
      .read = [&state](SemanticReadRequest request) { return run_node_semantic_read(state, std::move(request)); },
      .clock = &state.http_client->clock(),
      .chat_port = state.lanes->ports.main,
      .last_read_secs = &chat_state(state).last_intent_read_secs};
  auto classify = classify_message_intent(services, input);
  json record = co_await std::move(classify);
  co_return record;
}

}  // namespace sivo::chat
