// Model reference parsing, comparison and classification.
#include "core/model_ref.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"

namespace sivo {

namespace {

bool ends_with_gguf(std::string_view s) { return text::ascii_lower(s).ends_with(".gguf"); }

}  // namespace

ModelRef ModelRef::parse(std::string_view spec) {
  const auto slash = spec.find('/');
  if (slash == std::string_view::npos) return ModelRef{std::string(kOllamaEngine), std::string(spec), true};
  return ModelRef{std::string(spec.substr(0, slash)), std::string(spec.substr(slash + 1)), false};
}

bool ModelRef::names_local_engine() const {
  return !bare && (provider == kOllamaEngine || provider == kLlamaServerEngine);
}

bool ModelRef::is_gguf_file() const { return ends_with_gguf(model); }

std::pair<std::string, std::string> split_provider_model(std::string_view spec) {
  auto ref = ModelRef::parse(spec);
  return {std::move(ref.provider), std::move(ref.model)};
}

bool model_ids_match(std::string_view a, std::string_view b) {
  a = text::trim(a);
  b = text::trim(b);
  if (a == b) return true;
  const ModelRef ref = ModelRef::parse(b);
  return !ref.model.empty() && ref.model == a;
}

bool is_local_model_id(std::string_view id) { return ModelRef::parse(text::trim(id)).is_local(); }

bool is_local_engine_model(std::string_view name) {
  const ModelRef ref = ModelRef::parse(name);
  return ref.bare || ref.names_local_engine();
}

std::string strip_engine_prefix(std::string_view name) {
  name = text::trim(name);
  const ModelRef ref = ModelRef::parse(name);
  if (ref.names_local_engine()) name = text::trim(name.substr(ref.provider.size() + 1));
  return text::ascii_lower(name);
}

bool is_llama_server_model(std::string_view model) {
  const std::string lower = text::ascii_lower(model);
  return lower.find(".gguf") != std::string::npos || lower.starts_with("llama-server/") ||
         (model.find('/') == std::string_view::npos && model.find(':') == std::string_view::npos);
}

bool is_ollama_model_name(std::string_view model) {
  const std::string lower = text::ascii_lower(text::trim(model));
  if (lower.starts_with("ollama/")) return true;
  return lower.find('/') == std::string::npos && lower.find(':') != std::string::npos &&
         !ends_with_gguf(lower);
}

std::string expand_short_model_ref(std::string_view spec,
                                   const std::function<bool(std::string_view)>& is_provider) {
  spec = text::trim(spec);
  if (spec.find('/') == std::string_view::npos && std::count(spec.begin(), spec.end(), ':') == 1) {
    const auto colon = spec.find(':');
    const auto left = text::trim(spec.substr(0, colon));
    const auto right = text::trim(spec.substr(colon + 1));
    if (!left.empty() && !right.empty() && is_provider(left)) return fmt::format("{}/{}", left, right);
  }
  return std::string(spec);
}

}  // namespace sivo
