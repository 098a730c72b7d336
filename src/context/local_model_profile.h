// The compiled-in catalogue of local models and the profile derived from a model name when the
// catalogue has no row for it; also the test that tells a locally served model from a remote one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sivo::context {

struct LocalModelProfile {
  std::string name;   // as looked up: lower case, engine prefix removed
  std::string quant;  // "q8_0", "q4_0" or "q4_k_m"; informative only
  uint64_t size_mb = 0;
  float kv_bytes_per_token = 0;
  uint32_t max_context = 0;
  float kv_scale = 1.0f;
  bool is_moe = false;
};

// The eight catalogue rows in their fixed order.
std::span<const LocalModelProfile> local_model_catalogue();

// The catalogue row whose name equals `name` exactly (no normalising).
std::optional<LocalModelProfile> catalogue_profile(std::string_view name);
// A profile from the first parameter-count tag ("7b", "0.8b") and the family words of the name;
// nothing without a tag.
std::optional<LocalModelProfile> derive_model_profile(std::string_view name);
// The catalogue row of the normalised name, else the profile derived from it.
std::optional<LocalModelProfile> lookup_local_model_profile(std::string_view name);

}  // namespace sivo::context
