#include "media/image/image_catalog.h"

#include <algorithm>
#include <cctype>

#include "core/json.h"
#include "core/text.h"
#include "sivo_media_image_embedded.h"

namespace sivo::media {
namespace {

using nlohmann::json;

// The placeholder of the packs' account in the catalogue's repository ids.
constexpr std::string_view kPackOwnerMark = "{pack_owner}/";

// A repository id of the catalogue with the packs' account put in for its placeholder.
void put_pack_owner(json& entry, const std::string& owner) {
  auto id = entry.find("model_id");
  if (id == entry.end() || !id->is_string()) return;
  const std::string& text = id->get_ref<const std::string&>();
  if (text.starts_with(kPackOwnerMark)) *id = owner + text.substr(kPackOwnerMark.size());
}

double number_or_zero(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

std::string image_pack_owner(const Env& env) {
  const std::string given(text::trim(env.get("SIVO_IMAGE_PACK_OWNER").value_or("")));
  // Only a plain account name: it becomes the first part of a hub repository id.
  const bool plain = !given.empty() && given.size() <= 96 && given != "." && given != ".." &&
                     std::all_of(given.begin(), given.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
                     });
  return plain ? given : std::string(kDefaultImagePackOwner);
}

// The entries are rows of a data file the build embeds (resources/image_model_catalog.json): an
// entry that names the members it "shares" takes them, its own members over them.
json builtin_image_model_catalog(std::string_view pack_owner) {
  const std::string owner = std::string(pack_owner) + "/";
  json catalog = json::array();
  const Result<json> doc = parse_json(image_resources::image_model_catalog_json());
  if (!doc || !doc->is_object()) return catalog;
  const json shared = doc->value("shared", json::object());
  for (const json& row : doc->value("models", json::array())) {
    json entry = json::object();
    if (auto base = row.find("shares"); base != row.end() && base->is_string())
      entry = shared.value(base->get<std::string>(), json::object());
    entry.update(row);
    entry.erase("shares");
    put_pack_owner(entry, owner);
    catalog.push_back(std::move(entry));
  }
  return catalog;
}

uint64_t DownloadableImageModel::total_bytes() const {
  uint64_t sum = 0;
  for (const ModelDownloadFile& f : files) sum += f.bytes;
  return sum;
}

std::vector<DownloadableImageModel> list_downloadable_image_models(const json& catalog) {
  std::vector<DownloadableImageModel> out;
  if (!catalog.is_array()) return out;
  auto text_of = [](const json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  auto positive = [](const json& o, const char* key) -> std::optional<uint64_t> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer() || it->get<int64_t>() <= 0) return std::nullopt;
    return it->get<uint64_t>();
  };
  for (const json& entry : catalog) {
    if (!entry.is_object() || entry.value("kind", json()) != "image" ||
        entry.value("downloadable", json()) != true)
      continue;
    auto id = text_of(entry, "id"), title = text_of(entry, "title"), model = text_of(entry, "model_id"),
         file = text_of(entry, "filename");
    auto bytes = positive(entry, "download_bytes");
    if (!id || !title || text::trim(*title).empty() || !model || !file || !bytes) continue;
    DownloadableImageModel m{*id,
                             std::string(text::trim(*title)),
                             std::string(text::trim(entry.value("good_at", std::string()))),
                             {}};
    m.files.push_back({*file, *model, text_of(entry, "remote_filename"), *bytes});
    bool whole = true;
    if (auto assets = entry.find("assets"); assets != entry.end() && assets->is_array())
      for (const json& a : *assets) {
        auto af = a.is_object() ? text_of(a, "filename") : std::nullopt;
        auto am = a.is_object() ? text_of(a, "model_id") : std::nullopt;
        auto ab = a.is_object() ? positive(a, "bytes") : std::nullopt;
        if (!af || !am || !ab) {
          whole = false;
          break;
        }
        m.files.push_back({*af, *am, text_of(a, "remote_filename"), *ab});
      }
    if (whole) out.push_back(std::move(m));
  }
  return out;
}

bool catalog_entry_fits(float ram_gb, const json& entry) {
  const auto ram = entry.find("min_ram_gb");
  if (ram == entry.end() || !ram->is_number() || ram->get<double>() > ram_gb) return false;
  const auto weights = entry.find("weights_gb");
  if (weights == entry.end() || !weights->is_number()) return true;
  return 0.55 * ram_gb >= weights->get<double>();
}

std::optional<json> pick_best_fitting_catalog_model(const std::vector<json>& entries, float ram_gb) {
  std::optional<json> best;
  for (const json& e : entries) {
    if (!catalog_entry_fits(ram_gb, e)) continue;
    if (best) {
      const double ram = number_or_zero(e, "min_ram_gb"), best_ram = number_or_zero(*best, "min_ram_gb");
      if (ram < best_ram) continue;
      if (ram == best_ram && number_or_zero(e, "quality_rank") < number_or_zero(*best, "quality_rank"))
        continue;
    }
    best = e;
  }
  return best;
}

}  // namespace sivo::media
