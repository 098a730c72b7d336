#include "chat/turn/image_model_offer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "chat/turn/session_utilities.h"
#include "core/json.h"
#include "core/text.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

double number_or(const json& entry, const char* key, double fallback) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_number() ? it->get<double>() : fallback;
}
json number_or_null(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_number() ? *it : json(nullptr);
}
std::string whole_gb(double gb) { return fmt::format("{} GB", static_cast<long long>(std::llround(gb))); }

std::string option_detail(const FittingImageModel& f) {
  const std::string size = image_model_size_text(f.model.total_bytes());
  return f.model.files.size() >= 2 ? fmt::format("{} / {}", size, f.model.files.size()) : size;
}

}  // namespace

float ram_gb_of_bytes(uint64_t bytes) { return static_cast<float>(bytes >> 20) / 1024.0f; }

namespace {

// Whether the catalogue entry runs on the device: a graphics card when it needs one, enough video
// memory for what it states, and a stated memory need within the device's memory.
bool runs_on_device(const json& entry, const ImageDeviceFacts& device) {
  if (entry.value("host_gpu_required", false) == true && device.vram_total_mb == 0) return false;
  if (auto v = entry.find("min_vram_gb"); v != entry.end() && v->is_number() &&
                                          v->get<double>() * 1024 > static_cast<double>(device.vram_total_mb))
    return false;
  const std::optional<double> ram = min_ram_gb_of(entry);
  return ram && *ram <= device.ram_gb;
}

}  // namespace

std::vector<FittingImageModel> fitting_image_models(const json& catalog, const ImageDeviceFacts& device) {
  std::vector<FittingImageModel> out;
  for (const media::DownloadableImageModel& model : media::list_downloadable_image_models(catalog)) {
    std::optional<json> entry = find_catalog_model(catalog, json{{"id", model.id}});
    if (entry && runs_on_device(*entry, device)) out.push_back({model, std::move(*entry)});
  }
  std::stable_sort(out.begin(), out.end(), [](const FittingImageModel& a, const FittingImageModel& b) {
    const double ra = min_ram_gb_of(a.entry).value_or(0), rb = min_ram_gb_of(b.entry).value_or(0);
    if (ra != rb) return ra > rb;
    return number_or(a.entry, "quality_rank", 0) > number_or(b.entry, "quality_rank", 0);
  });
  std::vector<json> entries;
  for (const FittingImageModel& f : out) entries.push_back(f.entry);
  if (const std::optional<json> best = media::pick_best_fitting_catalog_model(entries, device.ram_gb)) {
    const std::string best_id = best->value("id", std::string());
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& f) { return f.model.id == best_id; });
    if (it != out.end()) std::rotate(out.begin(), it, it + 1);
  }
  return out;
}

std::string image_model_size_text(uint64_t bytes) {
  if (bytes < (uint64_t{1} << 30)) return fmt::format("{} MB", bytes >> 20);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30));
}

ChatFacts image_offer_fact_rows(const ImageDeviceFacts& device, const std::vector<FittingImageModel>& fits,
                                std::string_view picture_request, const json& catalog) {
  ChatFacts rows;
  rows.emplace_back("image model on this device", "none installed");
  rows.emplace_back("system memory", whole_gb(device.ram_gb));
  if (device.vram_total_mb > 0) {
    if (device.gpu_name && !text::trim(*device.gpu_name).empty())
      rows.emplace_back("graphics card", std::string(text::trim(*device.gpu_name)));
    rows.emplace_back("video memory", whole_gb(static_cast<double>(device.vram_total_mb) / 1024.0));
  } else {
    rows.emplace_back("graphics card", "none");
  }
  const std::string request(text::trim(picture_request));
  if (!request.empty()) rows.emplace_back("the picture they asked for", request);
  if (!fits.empty()) {
    for (size_t i = 0; i < fits.size() && i < kImageOfferLimit; ++i) {
      const media::DownloadableImageModel& m = fits[i].model;
      std::string value = m.title + ", " + image_model_size_text(m.total_bytes());
      if (m.files.size() >= 2) value += fmt::format(", {} files", m.files.size());
      if (!m.good_at.empty()) value += ", " + m.good_at;
      rows.emplace_back(i == 0 ? "best fit for this device" : "also fits", value);
    }
    rows.emplace_back("what happens if they pick one", "Sivo downloads it, then draws the picture");
    rows.emplace_back("what has been downloaded so far", "nothing, and nothing will be until they pick");
    return rows;
  }
  rows.emplace_back("image models that would run on this device", "none");
  std::optional<double> smallest;
  const auto fetchable = media::list_downloadable_image_models(catalog);
  if (catalog.is_array())
    for (const json& entry : catalog) {
      const std::string id = entry.is_object() ? entry.value("id", std::string()) : std::string();
      if (std::none_of(fetchable.begin(), fetchable.end(), [&](const auto& m) { return m.id == id; }))
        continue;
      if (const std::optional<double> r = min_ram_gb_of(entry))
        smallest = std::min(smallest.value_or(*r), *r);
    }
  if (smallest)
    rows.emplace_back("smallest image model Sivo can fetch", "needs " + whole_gb(*smallest) + " of memory");
  rows.emplace_back("what can be done instead", "another device signed in to the same account can draw it");
  return rows;
}

std::string image_offer_fact_sentence(bool any_fit) {
  return any_fit
             ? "there is no image model here yet, these are the ones Sivo can fetch for this machine, the "
               "first "
               "is the right fit, and nothing downloads until they pick one"
             : "there is no image model here and none that Sivo can fetch would run on this machine, so it "
               "cannot draw this one here";
}

std::string image_offer_reply_text(std::string_view name, std::string_view picture_request) {
  const std::string request(text::trim(picture_request));
  if (request.empty()) return "Download " + std::string(name);
  return "Download " + std::string(name) + ", then " + request;
}

json image_model_offer_object(const ImageDeviceFacts& device, const std::vector<FittingImageModel>& fits,
                              std::string_view picture_request) {
  if (fits.empty()) return nullptr;
  json options = json::array();
  for (size_t i = 0; i < fits.size() && i < kImageOfferLimit; ++i) {
    const FittingImageModel& f = fits[i];
    options.push_back(json{{"id", f.model.id},
                           {"name", f.model.title},
                           {"size", image_model_size_text(f.model.total_bytes())},
                           {"bytes", f.model.total_bytes()},
                           {"files", f.model.files.size()},
                           {"good_at", f.model.good_at},
                           {"min_ram_gb", number_or_null(f.entry, "min_ram_gb")},
                           {"min_vram_gb", number_or_null(f.entry, "min_vram_gb")},
                           {"default", i == 0},
                           {"reply", image_offer_reply_text(f.model.title, picture_request)}});
  }
  return json{{"kind", "image_model_offer"},
              {"device",
               {{"ram_gb", device.ram_gb},
                {"vram_total_mb", device.vram_total_mb},
                {"gpu_name", device.gpu_name ? json(*device.gpu_name) : json(nullptr)}}},
              {"default_id", fits.front().model.id},
              {"options", std::move(options)},
              {"decline_reply", std::string(kImageOfferDecline)}};
}

std::string image_offer_reply(std::string_view text, const std::vector<FittingImageModel>& fits,
                              std::string_view picture_request) {
  if (fits.empty()) return std::string(text);
  json options = json::array();
  for (size_t i = 0; i < fits.size() && i < kImageOfferLimit; ++i)
    options.push_back(json{{"label", fits[i].model.title},
                           {"detail", option_detail(fits[i])},
                           {"reply", image_offer_reply_text(fits[i].model.title, picture_request)}});
  options.push_back(json{{"reply", std::string(kImageOfferDecline)}});
  const json card{{"kind", "choices"}, {"options", std::move(options)}};
  return std::string(text) + "\n\n```sivo-widget\n" + dump_json(card) + "\n```";
}

ImageOfferAnswer read_image_offer_answer(std::string_view message,
                                         const std::vector<media::DownloadableImageModel>& models) {
  std::string_view t = text::trim(message);
  while (!t.empty() && (t.back() == '.' || t.back() == '!')) t.remove_suffix(1);
  t = text::trim(t);
  ImageOfferAnswer answer;
  if (text::ascii_lower(t) == text::ascii_lower(kImageOfferDecline)) {
    answer.kind = ImageOfferAnswer::Kind::declined;
    return answer;
  }
  if (!t.starts_with("Download ") && !t.starts_with("download ")) return answer;
  std::string_view rest = t.substr(std::string_view("Download ").size());
  std::string_view name = rest;
  std::optional<std::string> follow;
  if (const size_t split = rest.find(", then "); split != std::string_view::npos) {
    name = rest.substr(0, split);
    follow = std::string(text::trim(rest.substr(split + std::string_view(", then ").size())));
  }
  const std::string wanted = text::ascii_lower(text::trim(name));
  for (const media::DownloadableImageModel& m : models)
    if (text::ascii_lower(m.title) == wanted) {
      answer.kind = ImageOfferAnswer::Kind::chosen;
      answer.model = m;
      if (follow && !follow->empty()) answer.follow_up = std::move(follow);
      return answer;
    }
  return answer;
}

}  // namespace sivo::chat
