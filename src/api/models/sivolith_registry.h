// The Sivolith family on this device: the compiled-in registry of its three seed candidates (one
// GGUF file per size class) with its validation, the device-class words and each class's default
// core, the device default the first run recommends (with the controls that let the user switch),
// the candidates' install status, and the summary of the family's shared behaviour contract.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sivo::api::models {

// Where a model file of this name is on the device (the local model folders), if anywhere.
using FindModelFile = std::function<std::optional<std::filesystem::path>(std::string_view filename)>;

struct SivolithCore {
  std::string_view core_class;
  std::string_view fit_label;
  std::string_view first_run_text;
};

// The registry document validated; or the first failure's message.
std::variant<nlohmann::json, std::string> parse_sivolith_candidate_registry(std::string_view text);
// The compiled-in registry (it always validates).
nlohmann::json load_sivolith_candidate_registry();
// "phone", "tablet", "laptop", "desktop" or "server" for a class word ("phone" for unknown words).
std::string_view normalize_sivolith_device_class(std::string_view word);
SivolithCore sivolith_default_core_for_class(std::string_view word);
// The compiled-in behaviour contract of the family.
nlohmann::json bundled_behavior_contract();
nlohmann::json sivolith_contract_summary();
nlohmann::json build_sivolith_device_default(std::string_view word, const FindModelFile& find);
nlohmann::json sivolith_candidate_status(bool include_checksums, const FindModelFile& find);

}  // namespace sivo::api::models
