// Local model catalogue rows and name-derived profiles.
#include "context/local_model_profile.h"

#include <array>
#include <charconv>
#include <cmath>

#include "core/model_ref.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::context {
namespace {

const std::array<LocalModelProfile, 8>& catalogue_rows() {
  static const std::array<LocalModelProfile, 8> kRows = {{
      {"qwen3.5:0.8b", "q8_0", 530, 13056, 262144, 1.0f, false},
      {"qwen3.5:4b", "q8_0", 2700, 34816, 262144, 1.0f, false},
      {"qwen3.5:9b", "q8_0", 6600, 34816, 262144, 1.0f, false},
      {"qwen3.5:27b", "q8_0", 17000, 139264, 262144, 1.0f, false},
      {"qwen3.5:35b-a3b", "q8_0", 24000, 139264, 262144, 1.0f, true},
      {"llama3.2:3b", "q4_0", 2000, 114688, 131072, 1.0f, false},
      {"gemma3:4b", "q4_0", 3000, 139264, 131072, 1.0f, false},
      {"mistral:7b", "q4_0", 4100, 131072, 32768, 1.0f, false},
  }};
  return kRows;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number of the first run of digits (with at most one '.') that is followed directly by 'b'.
std::optional<double> parameter_count_tag(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    if (!is_digit(name[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < name.size() && (is_digit(name[i]) || name[i] == '.')) ++i;
    if (i >= name.size() || name[i] != 'b') continue;
    const std::string_view run = name.substr(start, i - start);
    double value = 0;
    auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
    if (ec == std::errc() && end == run.data() + run.size()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::span<const LocalModelProfile> local_model_catalogue() { return catalogue_rows(); }

std::optional<LocalModelProfile> catalogue_profile(std::string_view name) {
  for (const auto& row : catalogue_rows()) {
    if (row.name == name) return row;
  }
  return std::nullopt;
}

std::optional<LocalModelProfile> derive_model_profile(std::string_view name) {
  const auto tag = parameter_count_tag(name);
  if (!tag) return std::nullopt;
  const double p = *tag;
  LocalModelProfile profile;
  profile.name = std::string(name);
  const bool qwen_new = text::contains(name, "qwen3.5") || text::contains(name, "qwen3.6");
  if (text::contains(name, "gpt-oss")) {
    profile.is_moe = true;
    profile.max_context = 131072;
  } else {
    profile.is_moe = text::contains(name, "mixtral") || text::contains(name, "moe") ||
                     text::contains(name, "a3b") || text::contains(name, "a2b") ||
                     text::contains(name, "a1b");
    if (text::contains(name, "mistral")) {
      profile.max_context = 32768;
    } else if (qwen_new) {
      profile.max_context = 262144;
    } else if (text::contains(name, "llama3") || text::contains(name, "gemma3")) {
      profile.max_context = 131072;
    } else if (text::contains(name, "claude") || text::contains(name, "gpt-") ||
               text::contains(name, "gemini")) {
      profile.max_context = 200000;
    } else {
      profile.max_context = p >= 20 ? 131072 : 65536;
    }
  }
  if (qwen_new) {
    profile.kv_bytes_per_token = p <= 2.5 ? 13056 : p <= 10 ? 34816 : 139264;
  } else {
    profile.kv_bytes_per_token = p <= 4 ? 4096 : p <= 10 ? 8192 : p <= 40 ? 16384 : p <= 80 ? 24576 : 32768;
  }
  const double size = std::round(p * (profile.is_moe ? 800.0 : 700.0));
  profile.size_mb = size < 400 ? 400 : static_cast<uint64_t>(size);
  profile.quant = p >= 30 ? "q4_k_m" : "q8_0";
  profile.kv_scale = 1.0f;
  return profile;
}

std::optional<LocalModelProfile> lookup_local_model_profile(std::string_view name) {
  const std::string normalised = strip_engine_prefix(name);
  if (auto row = catalogue_profile(normalised)) return row;
  return derive_model_profile(normalised);
}

}  // namespace sivo::context
