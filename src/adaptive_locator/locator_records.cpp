#include "adaptive_locator/locator_records.h"

#include <cmath>
#include <limits>

namespace sivo::adaptive_locator {

using nlohmann::json;

namespace {

Status need_object(const json& j, const char* what) {
  if (!j.is_object()) return fail(std::string(what) + " must be an object");
  return {};
}

Result<std::string> required_text(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fail(std::string("missing field `") + key + "` or not text");
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string("`") + key + "` must be text");
  return std::optional<std::string>(it->get<std::string>());
}

Result<float> required_float(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number())
    return fail(std::string("missing field `") + key + "` or not a number");
  return static_cast<float>(it->get<double>());
}

Result<uint64_t> required_unsigned(const json& j, const char* key, uint64_t max) {
  const auto it = j.find(key);
  if (it == j.end()) return fail(std::string("missing field `") + key + "`");
  if (it->is_number_unsigned() && it->get<uint64_t>() <= max) return it->get<uint64_t>();
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() >= 0 &&
      static_cast<uint64_t>(it->get<int64_t>()) <= max)
    return static_cast<uint64_t>(it->get<int64_t>());
  return fail(std::string("`") + key + "` must be a whole number from 0 to " + std::to_string(max));
}

Result<std::map<std::string, std::string>> text_map(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_object())
    return fail(std::string("missing field `") + key + "` or not an object");
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return fail(std::string("`") + key + "` values must be text");
    out[k] = v.get<std::string>();
  }
  return out;
}

Result<std::optional<LocatorRect>> optional_rect(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<LocatorRect>();
  if (!it->is_object()) return fail(std::string("`") + key + "` must be an object");
  LocatorRect r;
  for (auto [name, slot] : {std::pair{"x", &r.x}, std::pair{"y", &r.y}, std::pair{"width", &r.width},
                            std::pair{"height", &r.height}}) {
    auto v = required_float(*it, name);
    if (!v) return fail(v.error().message);
    *slot = *v;
  }
  return std::optional<LocatorRect>(r);
}

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json float_or_null(float v) { return std::isfinite(v) ? json(static_cast<double>(v)) : json(nullptr); }

// The fields a candidate and an observation share, read into either.
template <class T>
Status read_element(const json& j, T& out) {
  std::optional<std::string>* texts[] = {
      &out.selector,        &out.role,         &out.name,     &out.text,
      &out.parent_text,     &out.sibling_text, &out.dom_path, &out.accessibility_path,
      &out.screenshot_hint, &out.ocr_hint};
  const char* names[] = {"selector",        "role",         "name",     "text",
                         "parent_text",     "sibling_text", "dom_path", "accessibility_path",
                         "screenshot_hint", "ocr_hint"};
  for (size_t i = 0; i < std::size(names); ++i) {
    auto v = optional_text(j, names[i]);
    if (!v) return fail(v.error().message);
    *texts[i] = std::move(*v);
  }
  auto attributes = text_map(j, "attributes");
  if (!attributes) return fail(attributes.error().message);
  out.attributes = std::move(*attributes);
  auto bounds = optional_rect(j, "bounds");
  if (!bounds) return fail(bounds.error().message);
  out.bounds = *bounds;
  return {};
}

template <class T>
void write_element(json& j, const T& e) {
  j["selector"] = text_or_null(e.selector);
  j["role"] = text_or_null(e.role);
  j["name"] = text_or_null(e.name);
  j["text"] = text_or_null(e.text);
  j["attributes"] = e.attributes;
  j["parent_text"] = text_or_null(e.parent_text);
  j["sibling_text"] = text_or_null(e.sibling_text);
  j["dom_path"] = text_or_null(e.dom_path);
  j["accessibility_path"] = text_or_null(e.accessibility_path);
  j["bounds"] = e.bounds ? to_json(*e.bounds) : json(nullptr);
  j["screenshot_hint"] = text_or_null(e.screenshot_hint);
  j["ocr_hint"] = text_or_null(e.ocr_hint);
}

}  // namespace

Result<SurfaceFingerprint> read_fingerprint(const json& j) {
  if (auto ok = need_object(j, "fingerprint"); !ok) return fail(ok.error().message);
  SurfaceFingerprint f;
  std::string* required[] = {&f.surface_kind, &f.app_or_origin, &f.screen_key, &f.title};
  const char* names[] = {"surface_kind", "app_or_origin", "screen_key", "title"};
  for (size_t i = 0; i < 4; ++i) {
    auto v = required_text(j, names[i]);
    if (!v) return fail(v.error().message);
    *required[i] = std::move(*v);
  }
  std::optional<std::string>* optional[] = {&f.viewport, &f.dom_hash, &f.accessibility_hash,
                                            &f.screenshot_hash};
  const char* onames[] = {"viewport", "dom_hash", "accessibility_hash", "screenshot_hash"};
  for (size_t i = 0; i < 4; ++i) {
    auto v = optional_text(j, onames[i]);
    if (!v) return fail(v.error().message);
    *optional[i] = std::move(*v);
  }
  return f;
}

Result<AdaptiveLocatorCandidate> read_candidate(const json& j) {
  if (auto ok = need_object(j, "candidate"); !ok) return fail(ok.error().message);
  AdaptiveLocatorCandidate c;
  if (auto ok = read_element(j, c); !ok) return fail(ok.error().message);
  return c;
}

Result<AdaptiveLocatorObservation> read_observation(const json& j) {
  if (auto ok = need_object(j, "observation"); !ok) return fail(ok.error().message);
  AdaptiveLocatorObservation o;
  auto key = required_text(j, "target_key");
  if (!key) return fail(key.error().message);
  o.target_key = std::move(*key);
  if (auto ok = read_element(j, o); !ok) return fail(ok.error().message);
  auto confidence = required_float(j, "confidence");
  if (!confidence) return fail(confidence.error().message);
  o.confidence = *confidence;
  auto successes = required_unsigned(j, "success_count", UINT32_MAX);
  auto failures = required_unsigned(j, "failure_count", UINT32_MAX);
  auto seen = required_unsigned(j, "last_seen_ms", UINT64_MAX);
  if (!successes) return fail(successes.error().message);
  if (!failures) return fail(failures.error().message);
  if (!seen) return fail(seen.error().message);
  o.success_count = static_cast<uint32_t>(*successes);
  o.failure_count = static_cast<uint32_t>(*failures);
  o.last_seen_ms = *seen;
  if (const auto it = j.find("failed_selectors"); it != j.end()) {
    if (!it->is_object()) return fail("`failed_selectors` must be an object");
    for (const auto& [k, v] : it->items()) {
      auto count = required_unsigned(json{{"n", v}}, "n", UINT32_MAX);
      if (!count) return fail("`failed_selectors` counts must be whole numbers");
      o.failed_selectors[k] = static_cast<uint32_t>(*count);
    }
  }
  return o;
}

Result<AdaptiveLocatorRecord> read_record(const json& j) {
  if (auto ok = need_object(j, "record"); !ok) return fail(ok.error().message);
  const auto f = j.find("fingerprint");
  const auto o = j.find("observation");
  if (f == j.end() || o == j.end()) return fail("a record needs `fingerprint` and `observation`");
  auto fingerprint = read_fingerprint(*f);
  if (!fingerprint) return fail(fingerprint.error().message);
  auto observation = read_observation(*o);
  if (!observation) return fail(observation.error().message);
  return AdaptiveLocatorRecord{std::move(*fingerprint), std::move(*observation)};
}

json to_json(const LocatorRect& r) {
  return json{{"x", float_or_null(r.x)},
              {"y", float_or_null(r.y)},
              {"width", float_or_null(r.width)},
              {"height", float_or_null(r.height)}};
}

json to_json(const SurfaceFingerprint& f) {
  return json{{"surface_kind", f.surface_kind},
              {"app_or_origin", f.app_or_origin},
              {"screen_key", f.screen_key},
              {"title", f.title},
              {"viewport", text_or_null(f.viewport)},
              {"dom_hash", text_or_null(f.dom_hash)},
              {"accessibility_hash", text_or_null(f.accessibility_hash)},
              {"screenshot_hash", text_or_null(f.screenshot_hash)}};
}

json to_json(const AdaptiveLocatorCandidate& c) {
  json j = json::object();
  write_element(j, c);
  return j;
}

json to_json(const AdaptiveLocatorObservation& o) {
  json j = {{"target_key", o.target_key}};
  write_element(j, o);
  j["confidence"] = float_or_null(o.confidence);
  j["success_count"] = o.success_count;
  j["failure_count"] = o.failure_count;
  j["failed_selectors"] = o.failed_selectors;
  j["last_seen_ms"] = o.last_seen_ms;
  return j;
}

json to_json(const AdaptiveLocatorRecord& r) {
  return json{{"fingerprint", to_json(r.fingerprint)}, {"observation", to_json(r.observation)}};
}

json to_json(const AdaptiveLocatorMatch& m) {
  return json{{"target_key", m.target_key},
              {"selector", text_or_null(m.selector)},
              {"score", float_or_null(m.score)},
              {"confidence", float_or_null(m.confidence)},
              {"reasons", m.reasons},
              {"candidate", to_json(m.candidate)},
              {"learned_from_scope", m.learned_from_scope}};
}

}  // namespace sivo::adaptive_locator
