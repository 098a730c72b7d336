#include "api/models/smart_defaults_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/json.h"
#include "core/json_duplicate_key.h"
#include "core/log.h"
#include "core/text.h"
#include "sivo_api_models_embedded.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

// A missing key, a key given twice or a value of the wrong type: the document is not a registry.
struct Malformed {
  std::string message;
};

std::string text_at(const json& object, const char* key, bool required) {
  const auto it = object.find(key);
  if (it == object.end()) {
    if (required) throw Malformed{fmt::format("missing field `{}`", key)};
    return {};
  }
  if (!it->is_string()) throw Malformed{fmt::format("invalid type for `{}`: expected a string", key)};
  return it->get<std::string>();
}

std::vector<std::string> texts_at(const json& object, const char* key) {
  std::vector<std::string> out;
  const auto it = object.find(key);
  if (it == object.end()) return out;
  if (!it->is_array()) throw Malformed{fmt::format("invalid type for `{}`: expected a sequence", key)};
  for (const auto& v : *it) {
    if (!v.is_string()) throw Malformed{fmt::format("invalid type in `{}`: expected a string", key)};
    out.push_back(v.get<std::string>());
  }
  return out;
}

uint64_t unsigned_at(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (!it->is_number_unsigned()) throw Malformed{fmt::format("invalid value for `{}`: expected u64", key)};
  return it->get<uint64_t>();
}

bool bool_at(const json& object, const char* key, bool absent) {
  const auto it = object.find(key);
  if (it == object.end()) return absent;
  if (!it->is_boolean()) throw Malformed{fmt::format("invalid type for `{}`: expected a boolean", key)};
  return it->get<bool>();
}

int32_t rank_at(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (!it->is_number_integer()) throw Malformed{fmt::format("invalid type for `{}`: expected i32", key)};
  const int64_t v =
      it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX ? INT64_MAX : it->get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX)
    throw Malformed{fmt::format("invalid value for `{}`: expected i32", key)};
  return static_cast<int32_t>(v);
}

const json& object_at(const json& value, const char* what) {
  if (!value.is_object()) throw Malformed{fmt::format("invalid type for {}: expected a map", what)};
  return value;
}

SmartDefaultsRegistry read_registry(const json& doc) {
  object_at(doc, "the registry");
  SmartDefaultsRegistry r;
  r.version = text_at(doc, "version", true);
  r.updated_at = text_at(doc, "updated_at", false);
  if (const auto models = doc.find("models"); models != doc.end()) {
    if (!models->is_array()) throw Malformed{"invalid type for `models`: expected a sequence"};
    for (const auto& m : *models) {
      object_at(m, "a model");
      SmartDefaultModel row;
      row.id = text_at(m, "id", true);
      row.role = text_at(m, "role", true);
      row.model_id = text_at(m, "model_id", true);
      row.download_id = text_at(m, "download_id", true);
      row.hf_repo = text_at(m, "hf_repo", false);
      row.filename = text_at(m, "filename", false);
      row.device_classes = texts_at(m, "device_classes");
      row.min_ram_mb = unsigned_at(m, "min_ram_mb");
      row.recommended_ram_mb = unsigned_at(m, "recommended_ram_mb");
      row.min_vram_mb = unsigned_at(m, "min_vram_mb");
      row.recommended_vram_mb = unsigned_at(m, "recommended_vram_mb");
      row.local_supported = bool_at(m, "local_supported", true);
      row.cloud_supported = bool_at(m, "cloud_supported", false);
      row.required = bool_at(m, "required", false);
      row.recommended_rank = rank_at(m, "recommended_rank");
      row.reason = text_at(m, "reason", true);
      row.no_fit_message = text_at(m, "no_fit_message", true);
      r.models.push_back(std::move(row));
    }
  }
  if (const auto looks = doc.find("appearance_defaults"); looks != doc.end()) {
    if (!looks->is_array()) throw Malformed{"invalid type for `appearance_defaults`: expected a sequence"};
    for (const auto& a : *looks) {
      object_at(a, "an appearance default");
      AppearanceDefault d;
      d.id = text_at(a, "id", true);
      d.device_classes = texts_at(a, "device_classes");
      d.theme = text_at(a, "theme", false);
      d.motion = text_at(a, "motion", false);
      d.density = text_at(a, "density", false);
      d.reason = text_at(a, "reason", false);
      r.appearance_defaults.push_back(std::move(d));
    }
  }
  return r;
}

}  // namespace

std::string_view bundled_smart_defaults_text() { return resources::smart_defaults_json(); }

std::variant<SmartDefaultsRegistry, std::string> parse_smart_defaults_registry(std::string_view text) {
  const auto invalid = [](std::string_view why) {
    return fmt::format("smart defaults registry JSON is invalid: {}", why);
  };
  SmartDefaultsRegistry r;
  try {
    auto parsed = parse_json(text);
    if (!parsed) return invalid(parsed.error().message);
    const json doc = std::move(*parsed);
    if (auto key = first_duplicate_key(text)) return invalid(fmt::format("duplicate field `{}`", *key));
    r = read_registry(doc);
  } catch (const json::exception& e) {
    return invalid(e.what());
  } catch (const Malformed& e) {
    return invalid(e.message);
  }
  if (text::trim(r.version).empty()) return std::string("registry.version is required");
  if (r.models.empty()) return std::string("registry.models must not be empty");
  for (size_t i = 0; i < r.models.size(); ++i) {
    const SmartDefaultModel& m = r.models[i];
    const std::string prefix = fmt::format("models[{}]", i);
    const std::pair<const char*, const std::string*> required[] = {{"id", &m.id},
                                                                   {"role", &m.role},
                                                                   {"model_id", &m.model_id},
                                                                   {"download_id", &m.download_id},
                                                                   {"reason", &m.reason},
                                                                   {"no_fit_message", &m.no_fit_message}};
    for (auto [name, value] : required)
      if (text::trim(*value).empty()) return fmt::format("{}.{} is required", prefix, name);
    static constexpr std::string_view kRoles[] = {"chat", "operator", "image", "video", "embedding"};
    if (std::find(std::begin(kRoles), std::end(kRoles), m.role) == std::end(kRoles))
      return fmt::format("{}.role '{}' is not supported", prefix, m.role);
    if (m.recommended_ram_mb != 0 && m.recommended_ram_mb < m.min_ram_mb)
      return fmt::format("{}.recommended_ram_mb is below min_ram_mb", prefix);
    if (m.recommended_vram_mb != 0 && m.recommended_vram_mb < m.min_vram_mb)
      return fmt::format("{}.recommended_vram_mb is below min_vram_mb", prefix);
    if (!m.local_supported && !m.cloud_supported)
      return fmt::format("{} must support local or cloud", prefix);
  }
  return r;
}

std::optional<std::filesystem::path> smart_defaults_registry_path(const Env& env) {
  namespace fs = std::filesystem;
  if (auto v = env::non_blank(env, "SIVO_SMART_DEFAULTS_REGISTRY"))
    return fs::path(std::string(text::trim(*v)));
  std::error_code ec;
  if (auto root = env.get("SIVO_SOURCE_ROOT")) {
    const fs::path p =
        fs::path(std::string(text::trim(*root))) / "app" / "desktop" / "defaults" / "smart_defaults.json";
    if (fs::is_regular_file(p, ec)) return p;
  }
  const fs::path local = fs::path("defaults") / "smart_defaults.json";
  if (fs::is_regular_file(local, ec)) return local;
  return std::nullopt;
}

SmartDefaultsRegistry load_smart_defaults_registry(const Env& env) {
  std::optional<std::string> failure;
  if (const auto path = smart_defaults_registry_path(env)) {
    errno = 0;
    std::ifstream in(*path, std::ios::binary);
    const int open_error = errno;
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in) {
      const std::error_code ec(open_error != 0 ? open_error : EIO, std::generic_category());
      failure = fmt::format("failed to read smart defaults registry {}: {}", path->string(), ec.message());
    } else {
      auto parsed = parse_smart_defaults_registry(text.str());
      if (auto* registry = std::get_if<SmartDefaultsRegistry>(&parsed)) return std::move(*registry);
      failure = std::get<std::string>(parsed);
    }
    log::err(fmt::format("[smart_defaults] {}; using bundled defaults", *failure));
  }
  auto bundled = parse_smart_defaults_registry(bundled_smart_defaults_text());
  if (auto* registry = std::get_if<SmartDefaultsRegistry>(&bundled)) return std::move(*registry);
  log::err("bundled smart defaults registry must validate");
  std::abort();
}

std::string_view classify_device_by_memory(uint64_t ram_mb, uint64_t vram_mb) {
  if (vram_mb >= 24000 || ram_mb >= 64000) return "server";
  if (vram_mb >= 6000 || ram_mb >= 16000) return "desktop";
  if (ram_mb >= 8000) return "laptop";
  return "phone";
}

bool offered_to_device_class(const SmartDefaultModel& model, std::string_view device_class) {
  const std::string wanted = text::ascii_lower(device_class);
  return model.device_classes.empty() ||
         std::ranges::any_of(model.device_classes,
                             [&](const std::string& c) { return text::ascii_iequals(c, wanted); });
}

std::optional<SmartDefaultModel> select_smart_default(const std::vector<SmartDefaultModel>& models,
                                                      std::string_view role, const DeviceProfile& device) {
  struct Candidate {
    const SmartDefaultModel* model;
    uint64_t size;
  };
  std::vector<Candidate> candidates;
  for (const auto& m : models) {
    if (m.role != role || !m.local_supported || !offered_to_device_class(m, device.device_class))
      continue;
    const bool by_gpu = device.gpu && m.min_vram_mb != 0;
    if (by_gpu) {
      const uint64_t budget = device.biggest_vram_mb != 0 ? device.biggest_vram_mb : device.vram_mb;
      if (budget < m.min_vram_mb) continue;
      candidates.push_back({&m, std::max(m.min_vram_mb, m.recommended_vram_mb)});
    } else {
      if (device.ram_mb < m.min_ram_mb) continue;
      candidates.push_back({&m, std::max(m.min_ram_mb, m.recommended_ram_mb)});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.size != b.size) return a.size > b.size;
    if (a.model->recommended_rank != b.model->recommended_rank)
      return a.model->recommended_rank > b.model->recommended_rank;
    return a.model->id < b.model->id;
  });
  if (candidates.empty()) return std::nullopt;
  return *candidates.front().model;
}

}  // namespace sivo::api::models
