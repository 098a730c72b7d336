// Model spec splitting, comparison and classification.
#include "providers/model_spec.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"

namespace sivo::providers {

std::pair<std::string, std::string> split_provider_model(std::string_view spec) {
  auto slash = spec.find('/');
  if (slash == std::string_view::npos) return {"ollama", std::string(spec)};
  return {std::string(spec.substr(0, slash)), std::string(spec.substr(slash + 1))};
}

bool model_ids_match(std::string_view a, std::string_view b) {
  a = text::trim(a);
  b = text::trim(b);
  if (a == b) return true;
  auto [provider, model] = split_provider_model(b);
  return !model.empty() && model == a;
}

bool is_local_model_id(std::string_view id) {
  id = text::trim(id);
  if (id.empty()) return true;
  if (id.find('/') != std::string_view::npos && !id.ends_with(".gguf")) {
    auto provider = split_provider_model(id).first;
    return provider == "ollama" || provider == "llama-server";
  }
  return true;
}

std::string split_provider_model_ref(std::string_view spec, const std::vector<ModelProvider>& providers) {
  spec = text::trim(spec);
  if (spec.find('/') == std::string_view::npos && std::count(spec.begin(), spec.end(), ':') == 1) {
    auto colon = spec.find(':');
    auto left = text::trim(spec.substr(0, colon));
    auto right = text::trim(spec.substr(colon + 1));
    if (!left.empty() && !right.empty() && find_enabled_provider(providers, left)) {
      return fmt::format("{}/{}", left, right);
    }
  }
  return std::string(spec);
}

std::string strip_local_engine_prefix(std::string_view name) {
  name = text::trim(name);
  auto slash = name.find('/');
  if (slash != std::string_view::npos) {
    auto head = name.substr(0, slash);
    if (head == "ollama" || head == "llama-server") name = text::trim(name.substr(slash + 1));
  }
  return text::ascii_lower(name);
}

std::string operator_model_unavailable_message(std::string_view model, std::string_view detail) {
  model = text::trim(model);
  detail = text::trim(detail);
  std::string subject = model.empty() ? std::string("The configured Operator model")
                                      : fmt::format("The configured model `{}`", model);
  if (detail.empty()) {
    return fmt::format(
        "{} isn't working right now. Open Models: dashboard.html?tab=models or Agents: "
        "dashboard.html?tab=agents to repair it.",
        subject);
  }
  return fmt::format(
      "{} isn't working right now. {} Open Models: dashboard.html?tab=models or Agents: "
      "dashboard.html?tab=agents to repair it.",
      subject, detail);
}

}  // namespace sivo::providers
