#include "adaptive_locator/locator_store.h"

#include <fstream>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "core/whole_file.h"
#include "server/auth/crypto_kit.h"

namespace sivo::adaptive_locator {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path adaptive_locator_path(const Env& env) {
  if (auto set = env::non_blank(env, "SIVO_ADAPTIVE_LOCATOR_PATH")) return std::string(text::trim(*set));
  return media_folder_roots(env).base / "sivora" / "adaptive-locators.json";
}

json store_to_json(const StoreSnapshot& s) {
  json records = json::object();
  for (const auto& [key, list] : s.records) {
    json out = json::array();
    for (const auto& r : list) out.push_back(to_json(r));
    records[key] = std::move(out);
  }
  return json{{"version", s.version}, {"records", std::move(records)}};
}

std::optional<StoreSnapshot> store_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto version = j.find("version");
  const auto records = j.find("records");
  if (version == j.end() || !version->is_number_unsigned() || version->get<uint64_t>() > UINT32_MAX)
    return std::nullopt;
  if (records == j.end() || !records->is_object()) return std::nullopt;
  StoreSnapshot s;
  s.version = static_cast<uint32_t>(version->get<uint64_t>());
  for (const auto& [key, list] : records->items()) {
    if (!list.is_array()) return std::nullopt;
    auto& into = s.records[key];
    for (const auto& r : list) {
      auto record = read_record(r);
      if (!record) return std::nullopt;
      into.push_back(std::move(*record));
    }
  }
  return s;
}

LocatorStore::LocatorStore(fs::path path) : path_(std::move(path)) {
  if (const auto text = read_whole_file(path_)) {
    if (auto parsed = parse_json(*text)) {
      if (auto loaded = store_from_json(*parsed)) state_ = std::move(*loaded);
    }
  }
}

StoreSnapshot LocatorStore::snapshot() const {
  std::shared_lock lock(mutex_);
  return state_;
}

std::optional<AdaptiveLocatorMatch> LocatorStore::match(
    std::string_view target, const SurfaceFingerprint& f,
    const std::vector<AdaptiveLocatorCandidate>& candidates) const {
  std::shared_lock lock(mutex_);
  return match_adaptive_locator(state_.records, target, f, candidates);
}

void LocatorStore::learn(const SurfaceFingerprint& f, AdaptiveLocatorObservation o) {
  std::unique_lock lock(mutex_);
  learn_adaptive_locator(state_.records, f, std::move(o));
}

void LocatorStore::record_failure(std::string_view target, const SurfaceFingerprint& f,
                                  const std::optional<std::string>& selector) {
  std::unique_lock lock(mutex_);
  record_locator_failure(state_.records, target, f, selector);
}

Status LocatorStore::save() {
  std::lock_guard one_writer(saver_);
  // Taken after the writer's lock, so the last saver to run writes the latest state.
  const StoreSnapshot now = snapshot();
  std::error_code ec;
  if (path_.has_parent_path()) {
    fs::create_directories(path_.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  std::string text = store_to_json(now).dump(2, ' ', false, json::error_handler_t::replace);
  const fs::path temp = path_.string() + ".tmp-" + server::auth::random_hex(6);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return fail("could not write " + temp.string());
    }
  }
  fs::rename(temp, path_, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fail(ec.message());
  }
  return {};
}

void LocatorStore::save_in_background() {
  std::thread([self = shared_from_this()] {
    if (auto saved = self->save(); !saved)
      log::err("[adaptive-locator] the learned locators could not be saved: " + saved.error().message);
  }).detach();
}

}  // namespace sivo::adaptive_locator
