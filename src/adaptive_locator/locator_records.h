// The records of the adaptive locator store: the surface an element was seen on, the element as
// it was found (and how reliable finding it that way has been), the candidates a surface offers
// now, and the match chosen among them; read from and written to JSON with every field named
// (absent values as null), a required field missing or of the wrong type refusing the whole record.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace sivo::adaptive_locator {

struct LocatorRect {
  float x = 0, y = 0, width = 0, height = 0;
};

struct SurfaceFingerprint {
  std::string surface_kind, app_or_origin, screen_key, title;
  std::optional<std::string> viewport, dom_hash, accessibility_hash, screenshot_hash;
};

struct AdaptiveLocatorCandidate {
  std::optional<std::string> selector, role, name, text;
  std::map<std::string, std::string> attributes;
  std::optional<std::string> parent_text, sibling_text, dom_path, accessibility_path;
  std::optional<LocatorRect> bounds;
  std::optional<std::string> screenshot_hint, ocr_hint;
};

struct AdaptiveLocatorObservation {
  std::string target_key;
  std::optional<std::string> selector, role, name, text;
  std::map<std::string, std::string> attributes;
  std::optional<std::string> parent_text, sibling_text, dom_path, accessibility_path;
  std::optional<LocatorRect> bounds;
  std::optional<std::string> screenshot_hint, ocr_hint;
  float confidence = 0;
  uint32_t success_count = 0;
  uint32_t failure_count = 0;
  std::map<std::string, uint32_t> failed_selectors;
  uint64_t last_seen_ms = 0;
};

struct AdaptiveLocatorRecord {
  SurfaceFingerprint fingerprint;
  AdaptiveLocatorObservation observation;
};

struct AdaptiveLocatorMatch {
  std::string target_key;
  std::optional<std::string> selector;
  float score = 0;
  float confidence = 0;
  std::vector<std::string> reasons;
  AdaptiveLocatorCandidate candidate;
  std::string learned_from_scope;
};

Result<SurfaceFingerprint> read_fingerprint(const nlohmann::json& j);
Result<AdaptiveLocatorCandidate> read_candidate(const nlohmann::json& j);
Result<AdaptiveLocatorObservation> read_observation(const nlohmann::json& j);
Result<AdaptiveLocatorRecord> read_record(const nlohmann::json& j);

nlohmann::json to_json(const LocatorRect& r);
nlohmann::json to_json(const SurfaceFingerprint& f);
nlohmann::json to_json(const AdaptiveLocatorCandidate& c);
nlohmann::json to_json(const AdaptiveLocatorObservation& o);
nlohmann::json to_json(const AdaptiveLocatorRecord& r);
nlohmann::json to_json(const AdaptiveLocatorMatch& m);

}  // namespace sivo::adaptive_locator
