#include "api/models/sivolith_registry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/door/texts.h"
#include "sivo_api_models_embedded.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

json text_or_null(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() ? *it : json(nullptr);
}

json value_at(const json& doc, const char* pointer, json fallback) {
  const json::json_pointer p(pointer);
  return doc.contains(p) ? doc.at(p) : std::move(fallback);
}

std::string model_ref_of(std::string_view filename) { return "llama-server/" + std::string(filename); }

// SHA-256 of a file in 1 MiB blocks; the failure text ("open …" or "read …") otherwise.
std::variant<std::string, std::string> sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::variant<std::string, std::string>(
        std::in_place_index<1>, fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string buffer(size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::variant<std::string, std::string>(
          std::in_place_index<1>, fmt::format("read {}: {}", path.string(), std::strerror(e)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(hex));
}

// One hash of a seed file at a time: a caller that finds the file being hashed waits for that hash
// and takes its result, so requests that arrive together read a multi-gigabyte file from the disk
// once instead of side by side.
std::variant<std::string, std::string> shared_sha256_file(const std::filesystem::path& path) {
  struct Flight {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::variant<std::string, std::string> result;
  };
  static std::mutex flights_mutex;
  static std::map<std::string, std::shared_ptr<Flight>> flights;
  const std::string key = path.lexically_normal().string();
  std::shared_ptr<Flight> flight;
  bool hashing = false;
  {
    std::lock_guard lock(flights_mutex);
    auto& slot = flights[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      hashing = true;
    }
    flight = slot;
  }
  if (!hashing) {
    std::unique_lock lock(flight->mutex);
    flight->done_cv.wait(lock, [&] { return flight->done; });
    return flight->result;
  }
  auto result = sha256_file(path);
  {
    std::lock_guard lock(flights_mutex);
    flights.erase(key);
  }
  {
    std::lock_guard lock(flight->mutex);
    flight->result = result;
    flight->done = true;
  }
  flight->done_cv.notify_all();
  return result;
}

}  // namespace

std::variant<json, std::string> parse_sivolith_candidate_registry(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fmt::format("Sivolith candidate registry JSON is invalid: {}", parsed.error().message);
  const json doc = std::move(*parsed);
  for (const char* pointer : {"/version", "/name", "/summary"}) {
    const json value = value_at(doc, pointer, nullptr);
    if (!value.is_string() || text::trim(value.get<std::string>()).empty())
      return fmt::format("missing required candidate registry field {}", pointer);
  }
  const json candidates = doc.value("candidates", json());
  if (!candidates.is_array()) return std::string("candidates must be an array");
  if (candidates.size() != 3)
    return std::string("candidate registry must include exactly the 1B, 8B-class, and 35B seeds");
  std::set<std::string> ids, classes;
  for (const auto& c : candidates) {
    const std::string id = c.is_object() ? trimmed_text_member(c, "id") : std::string();
    if (id.empty() || !ids.insert(id).second)
      return fmt::format("candidate id is missing or duplicated: {}", id);
    classes.insert(trimmed_text_member(c, "core_class"));
    const std::string file = trimmed_text_member(c, "filename");
    if (file.empty() || file.find('/') != std::string::npos || file.find("..") != std::string::npos ||
        !file.ends_with(".gguf"))
      return fmt::format("candidate {} has an invalid GGUF filename", id);
    const auto roles = c.find("roles");
    if (roles == c.end() || !roles->is_array()) return fmt::format("candidate {} roles must be an array", id);
    for (const char* role : {"chat", "operator"}) {
      if (std::find(roles->begin(), roles->end(), json(role)) == roles->end())
        return fmt::format("candidate {} must be usable for {} test sessions", id, role);
    }
    const auto launch = c.find("launch_profile");
    if (launch == c.end()) return fmt::format("candidate {} missing launch_profile", id);
    if (launch->value("runtime", json()) != "llama-server")
      return fmt::format("candidate {} must launch with llama-server", id);
    const json port = launch->value("isolated_default_port", json(0));
    const int64_t port_number = port.is_number_integer() ? port.get<int64_t>() : 0;
    if (port_number < 18100 || port_number > 18999)
      return fmt::format("candidate {} isolated_default_port must be in the scratch 18100-18999 range", id);
    const json ref = launch->value("test_session_ref", json());
    if (!ref.is_string() || text::trim(ref.get<std::string>()).empty())
      return fmt::format("candidate {} missing test_session_ref", id);
  }
  for (const char* core : {"sivolith-1b", "sivolith-8b-class", "sivolith-35b"})
    if (!classes.contains(core)) return fmt::format("candidate registry missing {}", core);
  return doc;
}

json load_sivolith_candidate_registry() {
  auto parsed = parse_sivolith_candidate_registry(resources::sivolith_candidates_json());
  if (auto* doc = std::get_if<json>(&parsed)) return std::move(*doc);
  log::err("bundled Sivolith candidate registry must validate");
  std::abort();
}

std::string_view normalize_sivolith_device_class(std::string_view word) {
  const std::string_view w = text::trim(word);
  if (w == "tablet" || w == "ipad") return "tablet";
  if (w == "laptop" || w == "notebook") return "laptop";
  if (w == "desktop") return "desktop";
  if (w == "workstation" || w == "server") return "server";
  return "phone";
}

SivolithCore sivolith_default_core_for_class(std::string_view word) {
  const std::string_view c = normalize_sivolith_device_class(word);
  if (c == "tablet")
    return {"sivolith-1b", "phone/tiny/low-power",
            "Tablet first run defaults to the tiny Sivolith-1B core; switch up to Sivolith-8B-class if this "
            "tablet "
            "has ample RAM/GPU."};
  if (c == "laptop")
    return {
        "sivolith-8b-class", "normal desktop/laptop",
        "Everyday laptop first run: Sivolith-8B-class (Ornith 9B seed) is the balanced local full core with "
        "strong tool-use and verification."};
  if (c == "desktop")
    return {"sivolith-8b-class", "normal desktop/laptop",
            "Everyday desktop first run: Sivolith-8B-class (Ornith 9B seed) is the balanced local full core; "
            "switch "
            "up to Sivolith-35B on workstation-class hardware."};
  if (c == "server")
    return {"sivolith-35b", "workstation/server",
            "Workstation/server first run: Sivolith-35B carries the most reasoning and world knowledge "
            "locally while "
            "still using the same tools/search/verification contract."};
  return {
      "sivolith-1b", "phone/tiny/low-power",
      "Tiny-device first run: Sivolith-1B is small enough to run on a phone or low-power device while still "
      "using the full Sivolith contract (tools, search, memory, verification)."};
}

json bundled_behavior_contract() { return operator_::text::load_builtin_behaviour_contract(); }

json sivolith_contract_summary() {
  const json c = bundled_behavior_contract();
  return json{{"version", text_or_null(c, "version")},
              {"name", text_or_null(c, "name")},
              {"summary", text_or_null(c, "summary")},
              {"size_classes", c.value("size_classes", json::array())},
              {"setup_copy", value_at(c, "/drives/setup_copy", nullptr)},
              {"model_card", value_at(c, "/drives/model_cards", nullptr)},
              {"eval_dimensions", value_at(c, "/drives/evals/dimensions", json::array())},
              {"training_target", text_or_null(c, "training_target")}};
}

json build_sivolith_device_default(std::string_view word, const FindModelFile& find) {
  const json registry = load_sivolith_candidate_registry();
  const json candidates = registry.value("candidates", json::array());
  const std::string_view device_class = normalize_sivolith_device_class(word);
  const SivolithCore core = sivolith_default_core_for_class(word);
  const json* recommended = nullptr;
  json switchable = json::array();
  bool any_installed = false;
  for (const auto& c : candidates) {
    const std::string core_class = c.value("core_class", "");
    if (!recommended && core_class == core.core_class) recommended = &c;
    const std::string filename = c.value("filename", "");
    const bool installed = !filename.empty() && find(filename).has_value();
    any_installed = any_installed || installed;
    switchable.push_back(json{{"id", c.value("id", "")},
                              {"core_class", core_class},
                              {"display_name", text_or_null(c, "display_name")},
                              {"filename", filename},
                              {"model_ref", model_ref_of(filename)},
                              {"installed", installed},
                              {"recommended_for_device", core_class == core.core_class}});
  }
  json recommended_json = nullptr;
  if (recommended) {
    const std::string filename = recommended->value("filename", "");
    recommended_json = json{{"core_class", core.core_class},
                            {"candidate_id", text_or_null(*recommended, "id")},
                            {"display_name", text_or_null(*recommended, "display_name")},
                            {"filename", filename},
                            {"model_ref", model_ref_of(filename)},
                            {"installed", !filename.empty() && find(filename).has_value()},
                            {"fit_label", core.fit_label},
                            {"reason", core.first_run_text}};
  }
  return json{
      {"ok", true},
      {"device_class", device_class},
      {"recommended", std::move(recommended_json)},
      {"explain_why", core.first_run_text},
      {"fit_label", core.fit_label},
      {"override_controls",
       {{"can_switch_to_any_installed_model", any_installed},
        {"recommendation_is_advisory", true},
        {"never_forces_model", true},
        {"switchable_candidates", std::move(switchable)},
        {"switch_scope",
         "the user can promote any installed Sivolith candidate as the chat/operator core; the device "
         "recommendation only sets the first-run default"}}},
      {"contract", sivolith_contract_summary()}};
}

json sivolith_candidate_status(bool include_checksums, const FindModelFile& find) {
  const json registry = load_sivolith_candidate_registry();
  json out = json::array();
  size_t installed_count = 0;
  for (const auto& c : registry.value("candidates", json::array())) {
    if (!c.is_object()) {
      out.push_back(c);
      continue;
    }
    json entry = c;
    const std::string filename = c.value("filename", "");
    const std::string ref = model_ref_of(filename);
    entry["source"] = "local_gguf";
    entry["checksum_algorithm"] = "sha256";
    entry["model_ref"] = ref;
    entry["coexists_with_production_lane"] = true;
    entry["production_lane_eviction_required"] = false;
    entry["test_sessions"] = {
        {"chat", {{"model_ref", ref}, {"isolated_lane", true}, {"does_not_change_active_model", true}}},
        {"operator",
         {{"model_ref", ref}, {"isolated_lane", true}, {"does_not_change_operator_model", true}}}};
    const std::optional<std::filesystem::path> path = filename.empty() ? std::nullopt : find(filename);
    if (!path) {
      entry["installed"] = false;
      entry["path"] = nullptr;
      entry["size_bytes"] = 0;
      entry["checksum_status"] = "missing";
    } else {
      ++installed_count;
      std::error_code ec;
      const uint64_t size = std::filesystem::file_size(*path, ec);
      entry["installed"] = true;
      entry["path"] = path->string();
      entry["size_bytes"] = ec ? 0 : size;
      entry["size_gb"] = fmt::format("{:.2f}", static_cast<double>(ec ? 0 : size) / 1073741824.0);
      if (include_checksums) {
        auto digest = shared_sha256_file(*path);
        if (digest.index() == 0) {
          entry["sha256"] = std::get<0>(digest);
          entry["checksum_status"] = "computed";
        } else {
          entry["sha256_error"] = std::get<1>(digest);
          entry["checksum_status"] = "error";
        }
      } else {
        entry["checksum_status"] = "available_on_request";
      }
    }
    out.push_back(std::move(entry));
  }
  return json{{"ok", true},
              {"version", text_or_null(registry, "version")},
              {"name", text_or_null(registry, "name")},
              {"summary", text_or_null(registry, "summary")},
              {"count", out.size()},
              {"installed_count", installed_count},
              {"checksums_included", include_checksums},
              {"lane_policy",
               {{"runtime", "llama-server"},
                {"test_lanes_are_isolated", true},
                {"production_lane_eviction_required", false},
                {"default_ports", {18191, 18192, 18193}},
                {"switch_scope",
                 "chat/operator test sessions only; do not alter active_model/operator_model unless the user "
                 "explicitly promotes a candidate"}}},
              {"candidates", std::move(out)}};
}

}  // namespace sivo::api::models
