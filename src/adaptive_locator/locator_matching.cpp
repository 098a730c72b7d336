#include "adaptive_locator/locator_matching.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/text.h"

namespace sivo::adaptive_locator {

namespace {

std::set<std::string> word_tokens(std::string_view text) {
  std::set<std::string> out;
  std::string word;
  const auto flush = [&] {
    if (word.size() >= 2) out.insert(word);
    word.clear();
  };
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      word += c;
    else
      flush();
  }
  flush();
  return out;
}

double optional_similarity(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b ? text_similarity(*a, *b) : 0.0;
}

bool same_normalized(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && normalize_text(*a) == normalize_text(*b);
}

double attribute_weight(const std::string& name) {
  if (name == "id" || name == "data-testid" || name == "aria-label" || name == "name") return 2;
  if (name == "class" || name == "type" || name == "href") return 1;
  return 0.7;
}

std::optional<std::string> effective_selector(const AdaptiveLocatorCandidate& c,
                                              const AdaptiveLocatorRecord& r) {
  return c.selector ? normalize_selector(c.selector) : normalize_selector(r.observation.selector);
}

std::string fmt_count(uint32_t n) { return std::to_string(n); }

}  // namespace

// Unicode white space runs become one space, none at either end; ASCII letters lower-cased.
std::string normalize_text(std::string_view text) { return text::ascii_lower(text::collapse_white_space(text)); }

std::string locator_target_key(std::string_view target) {
  std::string key = normalize_text(target);
  std::replace(key.begin(), key.end(), ' ', '_');
  return key;
}

std::string surface_scope_key(const SurfaceFingerprint& f) {
  return normalize_text(f.surface_kind) + "|" + normalize_text(f.app_or_origin) + "|" +
         normalize_text(f.screen_key) + "|" + normalize_text(f.title);
}

std::optional<std::string> normalize_selector(const std::optional<std::string>& selector) {
  if (!selector) return std::nullopt;
  std::string s = text::collapse_white_space(*selector);
  if (s.empty()) return std::nullopt;
  return s;
}

double text_similarity(std::string_view a, std::string_view b) {
  const std::string x = normalize_text(a), y = normalize_text(b);
  if (x.empty() || y.empty()) return 0;
  if (x == y) return 1.0;
  if (x.find(y) != std::string::npos || y.find(x) != std::string::npos) return 0.86;
  const auto wx = word_tokens(x), wy = word_tokens(y);
  if (wx.empty() || wy.empty()) return 0;
  size_t common = 0;
  for (const auto& w : wx) common += wy.count(w);
  const size_t all = wx.size() + wy.size() - common;
  return std::min(1.0, static_cast<double>(common) / static_cast<double>(all));
}

double path_similarity(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return 0;
  const auto split = [](const std::string& p) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= p.size()) {
      const size_t slash = p.find('/', start);
      const std::string part =
          p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!part.empty()) out.push_back(normalize_text(part));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return out;
  };
  const auto x = split(*a), y = split(*b);
  if (x.empty() || y.empty()) return 0;
  size_t same = 0;
  while (same < x.size() && same < y.size() && x[x.size() - 1 - same] == y[y.size() - 1 - same]) ++same;
  return std::min(1.0, static_cast<double>(same) / static_cast<double>(std::max(x.size(), y.size())));
}

double locator_reliability(uint32_t s, uint32_t f) {
  const uint64_t sum = uint64_t{s} + f;
  const double t = static_cast<double>(std::min<uint64_t>(sum, UINT32_MAX));
  return std::min(1.0, (s + 1.0) / (std::max(t, 1.0) + 2.0));
}

std::optional<AdaptiveLocatorMatch> match_adaptive_locator(
    const LocatorRecords& records, std::string_view target, const SurfaceFingerprint& now,
    const std::vector<AdaptiveLocatorCandidate>& candidates) {
  const std::string key = locator_target_key(target);
  const auto list = records.find(key);
  if (list == records.end()) return std::nullopt;
  std::optional<AdaptiveLocatorMatch> best;
  for (const auto& r : list->second) {
    const auto& o = r.observation;
    bool any_failed = false;
    for (const auto& c : candidates) {
      const auto sel = effective_selector(c, r);
      if (sel && o.failed_selectors.contains(*sel)) {
        any_failed = true;
        break;
      }
    }
    for (const auto& c : candidates) {
      double f = 0;
      std::vector<std::string> reasons;
      const auto add = [&](bool when, double amount, const char* reason) {
        if (!when) return;
        f += amount;
        reasons.emplace_back(reason);
      };
      add(normalize_text(r.fingerprint.surface_kind) == normalize_text(now.surface_kind), 0.06,
          "same surface kind");
      add(normalize_text(r.fingerprint.app_or_origin) == normalize_text(now.app_or_origin), 0.08,
          "same app/origin");
      add(!now.screen_key.empty() &&
              normalize_text(r.fingerprint.screen_key) == normalize_text(now.screen_key),
          0.05, "same screen");
      add(!now.title.empty() && text_similarity(r.fingerprint.title, now.title) >= 0.72, 0.04,
          "similar title");
      add(same_normalized(o.selector, c.selector), 0.22, "selector still matches");
      add(same_normalized(o.role, c.role), 0.12, "same role");
      if (const double s = optional_similarity(o.name, c.name); s > 0)
        add(true, 0.18 * s, "similar accessible name");
      if (const double s = optional_similarity(o.text, c.text); s > 0) add(true, 0.13 * s, "similar text");
      if (!o.attributes.empty() && !c.attributes.empty()) {
        double total = 0, sum = 0;
        for (const auto& [name, value] : o.attributes) {
          total += attribute_weight(name);
          if (const auto it = c.attributes.find(name); it != c.attributes.end())
            sum += attribute_weight(name) * text_similarity(value, it->second);
        }
        const double ratio = total > 0 ? std::max(0.0, sum / total) : 0;
        if (ratio > 0) add(true, 0.14 * std::min(ratio, 1.0), "similar attributes");
      }
      if (const double s = optional_similarity(o.parent_text, c.parent_text); s > 0)
        add(true, 0.06 * s, "similar parent context");
      if (const double s = optional_similarity(o.sibling_text, c.sibling_text); s > 0)
        add(true, 0.05 * s, "similar sibling context");
      if (const double s = std::max(path_similarity(o.dom_path, c.dom_path),
                                    path_similarity(o.accessibility_path, c.accessibility_path));
          s > 0)
        add(true, 0.08 * s, "similar tree path");
      if (o.bounds && c.bounds) {
        const auto& a = *o.bounds;
        const auto& b = *c.bounds;
        const double aw = std::max(0.0f, a.width), ah = std::max(0.0f, a.height);
        const double bw = std::max(0.0f, b.width), bh = std::max(0.0f, b.height);
        const double ix = std::max(0.0, std::min(a.x + aw, b.x + bw) - std::max<double>(a.x, b.x));
        const double iy = std::max(0.0, std::min(a.y + ah, b.y + bh) - std::max<double>(a.y, b.y));
        const double inter = ix * iy;
        const double uni = aw * ah + bw * bh - inter;
        const double v = uni > 0 ? std::max(0.0, inter / uni) : 0;
        if (uni > 0 && v > 0) add(true, 0.07 * std::min(v, 1.0), "near previous bounds");
      }
      if (const double s = std::max(optional_similarity(o.screenshot_hint, c.screenshot_hint),
                                    optional_similarity(o.ocr_hint, c.ocr_hint));
          s > 0)
        add(true, 0.05 * s, "visual/OCR hint match");
      if (reasons.empty()) reasons.emplace_back("weak fallback similarity");
      const double reliability = locator_reliability(o.success_count, o.failure_count);
      f += o.confidence * 0.06 + reliability * 0.08;
      double score = std::clamp(f, 0.0, 1.0);
      const auto sel = effective_selector(c, r);
      if (sel && o.failed_selectors.contains(*sel)) {
        const uint32_t k = o.failed_selectors.at(*sel);
        reasons.push_back("selector recently failed " + fmt_count(k) + " time(s)");
        score = std::max(0.0, score - std::min(0.34 + 0.08 * k, 0.66));
      } else if (any_failed) {
        reasons.emplace_back("avoided recently failed selector");
      }
      if (score < 0.58) continue;
      const double confidence = std::clamp(o.confidence * score + reliability, 0.0, 1.0);
      AdaptiveLocatorMatch m{key,
                             c.selector ? c.selector : o.selector,
                             static_cast<float>(score),
                             static_cast<float>(confidence),
                             std::move(reasons),
                             c,
                             surface_scope_key(r.fingerprint)};
      if (!best || m.confidence > best->confidence + 0.01f ||
          (!(best->confidence > m.confidence + 0.01f) && m.score > best->score))
        best = std::move(m);
    }
  }
  return best;
}

void learn_adaptive_locator(LocatorRecords& records, const SurfaceFingerprint& f,
                            AdaptiveLocatorObservation o) {
  o.target_key = locator_target_key(o.target_key);
  o.confidence = std::max(std::clamp(std::isfinite(o.confidence) ? o.confidence : 0.0f, 0.0f, 1.0f), 0.55f);
  const uint32_t s = std::max<uint32_t>(o.success_count, 1);
  o.success_count = s;
  auto& list = records[o.target_key];
  const std::string scope = surface_scope_key(f);
  const auto found = std::find_if(list.begin(), list.end(), [&](const AdaptiveLocatorRecord& r) {
    return surface_scope_key(r.fingerprint) == scope && r.observation.selector == o.selector &&
           same_normalized(r.observation.role, o.role) && same_normalized(r.observation.name, o.name);
  });
  if (found == list.end()) {
    list.push_back({f, std::move(o)});
    if (list.size() > kMaxRecordsPerKey) {
      const auto oldest = std::min_element(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.observation.last_seen_ms < b.observation.last_seen_ms;
      });
      list.erase(oldest);
    }
    return;
  }
  auto& r = found->observation;
  r.success_count = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{r.success_count} + s, UINT32_MAX));
  r.failure_count -= std::min(r.failure_count, s);
  r.confidence = std::min(std::max(r.confidence, o.confidence), 1.0f);
  if (const auto sel = normalize_selector(o.selector); sel && r.failed_selectors.contains(*sel)) {
    auto& count = r.failed_selectors[*sel];
    count -= std::min(count, s);
    if (count == 0) r.failed_selectors.erase(*sel);
  }
  r.last_seen_ms = std::max(r.last_seen_ms, o.last_seen_ms);
  for (auto [mine, theirs] :
       {std::pair{&r.text, &o.text}, std::pair{&r.parent_text, &o.parent_text},
        std::pair{&r.sibling_text, &o.sibling_text}, std::pair{&r.dom_path, &o.dom_path},
        std::pair{&r.accessibility_path, &o.accessibility_path},
        std::pair{&r.screenshot_hint, &o.screenshot_hint}, std::pair{&r.ocr_hint, &o.ocr_hint}})
    if (!*mine) *mine = *theirs;
  if (!r.bounds) r.bounds = o.bounds;
  for (const auto& [k, v] : o.attributes) r.attributes[k] = v;
  for (const auto& [k, v] : o.failed_selectors)
    r.failed_selectors[k] =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{r.failed_selectors[k]} + v, UINT32_MAX));
}

void record_locator_failure(LocatorRecords& records, std::string_view target, const SurfaceFingerprint& f,
                            const std::optional<std::string>& selector) {
  const auto list = records.find(locator_target_key(target));
  if (list == records.end()) return;
  const std::string scope = surface_scope_key(f);
  for (auto& r : list->second) {
    if (surface_scope_key(r.fingerprint) != scope) continue;
    if (selector && (!r.observation.selector || *r.observation.selector != *selector)) continue;
    auto& o = r.observation;
    if (o.failure_count < UINT32_MAX) ++o.failure_count;
    o.confidence = std::min(std::max(o.confidence * 0.86f, 0.05f), 1.0f);
    if (const auto sel = normalize_selector(selector)) {
      auto& count = o.failed_selectors[*sel];
      if (count < UINT32_MAX) ++count;
    }
  }
}

}  // namespace sivo::adaptive_locator
