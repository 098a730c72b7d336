// Matching, learning and failure counting over the learned locators: the candidates a surface
// offers now are scored against what was learned the last times an action on that name worked,
// with fixed weights per signal, a reliability from the record's history and a penalty for a
// selector that failed; learning reinforces a record of the same surface, selector, role and name
// or adds one; a failure lowers confidence and counts the selector.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adaptive_locator/locator_records.h"

namespace sivo::adaptive_locator {

using LocatorRecords = std::map<std::string, std::vector<AdaptiveLocatorRecord>>;

// At most this many records are kept under one target key: an element that is learned without a
// role or a name adds a record every time, and the oldest seen go first.
inline constexpr size_t kMaxRecordsPerKey = 32;

std::string normalize_text(std::string_view text);
std::string locator_target_key(std::string_view target);
std::string surface_scope_key(const SurfaceFingerprint& f);
std::optional<std::string> normalize_selector(const std::optional<std::string>& selector);
double text_similarity(std::string_view a, std::string_view b);
double path_similarity(const std::optional<std::string>& a, const std::optional<std::string>& b);
double locator_reliability(uint32_t successes, uint32_t failures);

std::optional<AdaptiveLocatorMatch> match_adaptive_locator(
    const LocatorRecords& records, std::string_view target, const SurfaceFingerprint& current,
    const std::vector<AdaptiveLocatorCandidate>& candidates);
void learn_adaptive_locator(LocatorRecords& records, const SurfaceFingerprint& f,
                            AdaptiveLocatorObservation o);
void record_locator_failure(LocatorRecords& records, std::string_view target, const SurfaceFingerprint& f,
                            const std::optional<std::string>& selector);

}  // namespace sivo::adaptive_locator
