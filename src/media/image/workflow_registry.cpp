#include "media/image/workflow_registry.h"

#include <algorithm>
#include <limits>

#include "core/json.h"
#include "core/json_duplicate_key.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "core/workspace_roots.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Unreadable {
  std::string why;
};

const json* member(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}
std::string need_text(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v || !v->is_string()) throw Unreadable{std::string(key) + " must be a text"};
  return v->get<std::string>();
}
template <class T>
T number_or(const json& o, const char* key, T fallback) {
  const json* v = member(o, key);
  if (!v) return fallback;
  if constexpr (std::is_same_v<T, double>) {
    if (!v->is_number()) throw Unreadable{std::string(key) + " must be a number"};
  } else if constexpr (std::is_signed_v<T>) {
    // A whole number past the member's 32-bit range is of the wrong type, never cut down to fit.
    const bool fits = v->is_number_unsigned()
                          ? v->get<uint64_t>() <= uint64_t(std::numeric_limits<T>::max())
                          : v->is_number_integer() && v->get<int64_t>() >= std::numeric_limits<T>::min() &&
                                v->get<int64_t>() <= std::numeric_limits<T>::max();
    if (!fits) throw Unreadable{std::string(key) + " must be a whole number"};
  } else {
    if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<T>::max())
      throw Unreadable{std::string(key) + " must be a whole number of at least 0"};
  }
  return v->get<T>();
}
bool flag_or(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v) return false;
  if (!v->is_boolean()) throw Unreadable{std::string(key) + " must be true or false"};
  return v->get<bool>();
}
std::vector<std::string> texts(const json& o, const char* key) {
  std::vector<std::string> out;
  const json* v = member(o, key);
  if (!v) return out;
  if (!v->is_array()) throw Unreadable{std::string(key) + " must be a list"};
  for (const json& t : *v) {
    if (!t.is_string()) throw Unreadable{std::string(key) + " must hold texts"};
    out.push_back(t.get<std::string>());
  }
  return out;
}
std::optional<std::string> optional_text(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw Unreadable{std::string(key) + " must be a text"};
  return v->get<std::string>();
}

MediaWorkflowProfile read_profile(const json& p) {
  if (!p.is_object()) throw Unreadable{"a pipeline must be an object"};
  MediaWorkflowProfile out;
  out.id = need_text(p, "id");
  out.kind = need_text(p, "kind");
  out.engine = need_text(p, "engine");
  out.mode = need_text(p, "mode");
  out.priority = number_or<int32_t>(p, "priority", 0);
  out.description = optional_text(p, "description").value_or("");
  out.templates = texts(p, "templates");
  out.requires_reference = flag_or(p, "requires_reference");
  out.requires_features = texts(p, "requires_features");
  out.quality_features = texts(p, "quality_features");
  out.snap_native_aspect = flag_or(p, "snap_native_aspect");
  if (const json* r = member(p, "official_resolutions")) {
    if (!r->is_array()) throw Unreadable{"official_resolutions must be a list"};
    for (const json& e : *r) {
      if (!e.is_object()) throw Unreadable{"a resolution must be an object"};
      MediaWorkflowResolution res{need_text(e, "aspect"), 0, 0};
      if (!member(e, "width") || !member(e, "height"))
        throw Unreadable{"a resolution needs width and height"};
      res.width = number_or<uint32_t>(e, "width", 0);
      res.height = number_or<uint32_t>(e, "height", 0);
      out.official_resolutions.push_back(std::move(res));
    }
  }
  if (member(p, "default_steps")) out.default_steps = number_or<uint32_t>(p, "default_steps", 0);
  if (member(p, "default_cfg")) out.default_cfg = number_or<double>(p, "default_cfg", 0);
  out.default_sampler = optional_text(p, "default_sampler");
  out.default_scheduler = optional_text(p, "default_scheduler");
  return out;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

void sort_pipelines(std::vector<MediaWorkflowProfile>& pipelines) {
  std::stable_sort(pipelines.begin(), pipelines.end(), [](const auto& a, const auto& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.id < b.id;
  });
}

std::vector<MediaWorkflowResolution> qwen_sizes() {
  return {{"1:1", 1328, 1328}, {"16:9", 1664, 928}, {"9:16", 928, 1664}, {"4:3", 1472, 1104},
          {"3:4", 1104, 1472}, {"3:2", 1584, 1056}, {"2:3", 1056, 1584}};
}

// One compiled-in pipeline as plain data: the lists are words parted by single spaces, and a
// default left out is an empty optional or a null text.
struct BuiltinPipeline {
  const char* id;
  const char* kind;
  const char* engine;
  const char* mode;
  int32_t priority;
  bool reference;
  const char* requires_features;
  const char* quality_features;
  bool snap;  // snaps to the native aspect sizes of the Qwen lanes
  std::optional<uint32_t> steps;
  std::optional<double> cfg;
  const char* sampler;
  const char* scheduler;
  const char* templates;
  const char* description;
};

// The compiled-in pipelines in the order they are listed (the registry sorts them afterwards).
constexpr BuiltinPipeline kBuiltinPipelines[] = {
    // The Qwen image lanes.
    {"qwen-image-2512-lightning-8step", "image", "qwen_image", "text2image", 160, false, "lightning8",
     "lightning8 balanced_quality detail_upscale native_aspect", true, 8, 1.0, "euler", "simple", "",
     "Official Qwen Image 8-step Lightning lane for cleaner stills without jumping back to a full 50-step "
     "render."},
    {"qwen-image-2512-lightning-4step", "image", "qwen_image", "text2image", 150, false, "lightning4",
     "lightning4 fast_preview detail_upscale native_aspect", true, 4, 1.0, "euler", "simple", "",
     "Official Qwen Image 4-step Lightning lane for fast first-pass renders and director frames."},
    {"qwen-image-2512-distilled", "image", "qwen_image", "text2image", 140, false, "distilled",
     "distilled detail_upscale native_aspect", true, 15, 1.0, "res_multistep", "simple", "",
     "Distilled Qwen Image lane for faster full-model renders when the distilled checkpoint is installed."},
    {"qwen-image-2512-production", "image", "qwen_image", "text2image", 120, false, "",
     "native_aspect detail_upscale text_cleanup bf16_preferred", true, 50, 4.0, "euler", "simple", "",
     "Official Qwen Image 2512 lane with native aspect sizes, detail-preserving upscale, and text/UI "
     "cleanup "
     "helpers."},
    // The Qwen edit lanes.
    {"qwen-image-edit-2511-lightning-8step", "image", "qwen_image_edit", "edit", 160, true, "lightning8",
     "lightning8 balanced_quality detail_upscale reference_preservation edit2511_preferred", true, 8, 1.0,
     "euler", "simple", "",
     "Official Qwen Image Edit 8-step Lightning lane for cleaner reference-preserving edits and "
     "text-in-image "
     "changes."},
    {"qwen-image-edit-2511-lightning-4step", "image", "qwen_image_edit", "edit", 150, true, "lightning4",
     "lightning4 detail_upscale reference_preservation edit2511_preferred", true, 4, 1.0, "euler", "simple",
     "",
     "Official Qwen Image Edit 4-step Lightning lane for fast reference-preserving edits and text-in-image "
     "changes."},
    {"qwen-image-edit-2511-production", "image", "qwen_image_edit", "edit", 120, true, "",
     "native_aspect detail_upscale reference_preservation edit2511_preferred", true, 20, 4.0, "euler",
     "simple", "",
     "Official Qwen Image Edit 2511 lane with stronger reference preservation and the newer bf16 edit "
     "weights when "
     "present."},
    // The Flux lane.
    {"flux-structure-production", "image", "flux", "text2image", 100, false, "",
     "detail_upscale layout_accuracy", false, 28, 3.5, "euler", "beta", "",
     "Structure-heavy typography and mockup lane when Qwen is unavailable or Flux is explicitly "
     "requested."},
    // The Wan 2.2 Pro video lanes.
    {"wan22-pro-i2v-lightx2v", "video", "wan", "i2v", 140, true, "lightx2v",
     "lightx2v official_wan 4step_preview", false, std::nullopt, std::nullopt, nullptr, nullptr,
     "wan22_i2v_fast.json",
     "Official 4-step LightX2V preview lane for fast first-pass iteration on Wan 2.2 Pro."},
    {"wan22-pro-i2v-compat", "video", "wan", "i2v", 150, true, "compat_i2v",
     "compatibility reference_preservation lightx2v", false, std::nullopt, std::nullopt, nullptr, nullptr,
     "wan22_i2v_fast.json",
     "Compatibility-first Wan 2.2 Pro I2V lane for hosts where the wrapper encoder is unstable; uses the "
     "proven "
     "WanImageToVideo path with configurable steps."},
    {"wan22-pro-i2v-identity", "video", "wan", "i2v", 145, true, "svi identity_lock",
     "svi identity_lock reference_preservation teacache rife", false, std::nullopt, std::nullopt, nullptr,
     nullptr, "wan22_i2v_svi.json wan22_i2v_svi_continue.json wan22_i2v_dual_teacache.json",
     "Identity-lock Wan 2.2 Pro lane for portraits, products, and other reference-critical shots where the "
     "source "
     "subject must stay recognizable."},
    {"wan22-pro-i2v-svi", "video", "wan", "i2v", 130, true, "svi", "svi teacache rife continuity", false,
     std::nullopt, std::nullopt, nullptr, nullptr, "wan22_i2v_svi.json wan22_i2v_svi_continue.json",
     "Continuity-first Wan 2.2 Pro lane with SVI, TeaCache, and RIFE interpolation."},
    {"wan22-pro-i2v-quality", "video", "wan", "i2v", 120, true, "",
     "director_frame_ready teacache rife dual_expert", false, std::nullopt, std::nullopt, nullptr, nullptr,
     "wan22_i2v_dual_teacache.json wan22_i2v_dual.json wan22_5b_i2v.json",
     "Main premium Wan 2.2 Pro image-to-video lane with TeaCache, dual experts, and RIFE when available."},
    {"wan22-pro-t2v-quality", "video", "wan", "t2v", 120, false, "", "director_frame_ready dual_expert",
     false, std::nullopt, std::nullopt, nullptr, nullptr, "wan22_t2v_dual.json",
     "Main premium Wan 2.2 Pro text-to-video lane, typically paired with director-frame seeding."},
    {"wan22-pro-t2v-lightx2v", "video", "wan", "t2v", 140, false, "lightx2v",
     "lightx2v official_wan 4step_preview", false, std::nullopt, std::nullopt, nullptr, nullptr,
     "wan22_t2v_fast.json wan22_t2v_dual.json",
     "Official 4-step LightX2V preview lane for fast Wan 2.2 Pro text-to-video iteration."},
    // The smaller Wan 2.2 5B and the LTX 2.3 video lanes.
    {"wan22-5b-i2v-quality", "video", "wan5b", "i2v", 90, true, "", "lite_model", false, std::nullopt,
     std::nullopt, nullptr, nullptr, "wan22_5b_i2v.json",
     "Smaller Wan 2.2 5B image-to-video lane for safer installs and faster iteration."},
    {"wan22-5b-t2v-quality", "video", "wan5b", "t2v", 90, false, "", "lite_model", false, std::nullopt,
     std::nullopt, nullptr, nullptr, "wan22_5b_t2v.json",
     "Smaller Wan 2.2 5B text-to-video lane for broad hardware compatibility."},
    {"ltx23-i2v", "video", "ltx", "i2v", 80, true, "", "longform", false, std::nullopt, std::nullopt, nullptr,
     nullptr, "ltx23_i2v_upscale.json ltx23_i2v.json",
     "LTX 2.3 image-to-video lane for longer clips and existing LTX installs."},
    {"ltx23-t2v", "video", "ltx", "t2v", 80, false, "", "longform", false, std::nullopt, std::nullopt,
     nullptr, nullptr, "ltx23_t2v_upscale.json ltx23_t2v.json",
     "LTX 2.3 text-to-video lane for longer clips and existing LTX installs."},
};

// The words of a space-parted list; an empty text is an empty list.
std::vector<std::string> words(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t space = list.find(' ');
    out.emplace_back(list.substr(0, space));
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return out;
}

std::optional<std::string> text_or_none(const char* t) {
  return t ? std::optional<std::string>(t) : std::nullopt;
}

}  // namespace

Result<MediaWorkflowRegistry> read_media_workflow_document(const json& document) {
  try {
    if (!document.is_object()) throw Unreadable{"a registry document must be an object"};
    MediaWorkflowRegistry out;
    out.version = number_or<uint32_t>(document, "version", 1);
    if (const json* p = member(document, "pipelines")) {
      if (!p->is_array()) throw Unreadable{"pipelines must be a list"};
      for (const json& entry : *p) {
        MediaWorkflowProfile profile = read_profile(entry);
        if (blank(profile.id) || blank(profile.kind) || blank(profile.engine) || blank(profile.mode))
          continue;
        out.pipelines.push_back(std::move(profile));
      }
    }
    sort_pipelines(out.pipelines);
    return out;
  } catch (const Unreadable& u) {
    return std::unexpected(Error{"unreadable registry document: " + u.why});
  }
}

MediaWorkflowRegistry builtin_media_workflow_registry() {
  MediaWorkflowRegistry registry;
  for (const BuiltinPipeline& r : kBuiltinPipelines) {
    MediaWorkflowProfile p;
    p.id = r.id, p.kind = r.kind, p.engine = r.engine, p.mode = r.mode, p.priority = r.priority;
    p.description = r.description;
    p.templates = words(r.templates);
    p.requires_reference = r.reference;
    p.requires_features = words(r.requires_features);
    p.quality_features = words(r.quality_features);
    p.snap_native_aspect = r.snap;
    if (r.snap) p.official_resolutions = qwen_sizes();
    p.default_steps = r.steps, p.default_cfg = r.cfg, p.default_sampler = text_or_none(r.sampler),
    p.default_scheduler = text_or_none(r.scheduler);
    registry.pipelines.push_back(std::move(p));
  }
  sort_pipelines(registry.pipelines);
  return registry;
}

void merge_media_workflow_document(MediaWorkflowRegistry& registry, const MediaWorkflowRegistry& document) {
  for (const MediaWorkflowProfile& p : document.pipelines) {
    auto it = std::find_if(registry.pipelines.begin(), registry.pipelines.end(),
                           [&](const MediaWorkflowProfile& q) { return q.id == p.id; });
    if (it != registry.pipelines.end())
      *it = p;
    else
      registry.pipelines.push_back(p);
  }
  sort_pipelines(registry.pipelines);
}

namespace {

// The members the format lists; one of them given twice makes a document unreadable.
bool is_listed_member(std::string_view name) {
  static constexpr std::string_view kListed[] = {
      "version",           "pipelines",         "id",
      "kind",              "engine",            "mode",
      "priority",          "description",       "templates",
      "requires_reference", "requires_features", "quality_features",
      "snap_native_aspect", "official_resolutions", "default_steps",
      "default_cfg",       "default_sampler",   "default_scheduler",
      "aspect",            "width",             "height"};
  return std::ranges::find(kListed, name) != std::end(kListed);
}

std::optional<MediaWorkflowRegistry> read_document_file(const fs::path& file) {
  const std::optional<std::string> text = read_whole_file(file);
  if (!text) return std::nullopt;
  const JsonWithDuplicate parsed = parse_json_noting_duplicate(*text);
  if (parsed.value.is_discarded()) return std::nullopt;
  // Every repeated key counts: a repeated member the format does not list cannot hide a listed one.
  if (std::ranges::any_of(parsed.repeated, is_listed_member)) return std::nullopt;
  auto doc = read_media_workflow_document(parsed.value);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

MediaWorkflowRegistry load_media_workflow_registry_from(const std::vector<fs::path>& candidates) {
  MediaWorkflowRegistry registry = builtin_media_workflow_registry();
  std::error_code ec;
  const auto folder = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const fs::path& p) { return fs::is_directory(p, ec); });
  if (folder == candidates.end()) return registry;
  if (fs::is_regular_file(*folder / "media_registry.json", ec))
    if (auto doc = read_document_file(*folder / "media_registry.json"))
      merge_media_workflow_document(registry, *doc);
  std::vector<fs::path> files;
  for (fs::directory_iterator it(*folder / "registry", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && text::ascii_lower(it->path().extension().string()) == ".json")
      files.push_back(it->path());
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files)
    if (auto doc = read_document_file(f)) merge_media_workflow_document(registry, *doc);
  return registry;
}

std::vector<fs::path> media_workflow_folder_candidates(const Env& env) {
  std::vector<fs::path> out;
  auto add = [&out](fs::path p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  // The program's own sources (src/app of the checkout it was built from): a checkout keeps its
  // workflows folder two levels above them.
  const fs::path app_sources = fs::path(SIVO_BUILD_SOURCE_DIR) / "src" / "app";
  add(app_sources / "../../server/workflows");
  add(app_sources / "../server/workflows");
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    add(cwd / "server/workflows");
    add(cwd / "../server/workflows");
    add(cwd / "../../server/workflows");
  }
  add(home_folder(env) / "sivora/server/workflows");
  return out;
}

MediaWorkflowRegistry MediaWorkflowRegistryCache::load(const Env& env, const Clock& clock) {
  const auto now = clock.steady_now();
  {
    std::lock_guard lock(mutex_);
    if (loaded_at_ && now - *loaded_at_ < std::chrono::seconds(5)) return registry_;
  }
  MediaWorkflowRegistry fresh = load_media_workflow_registry_from(media_workflow_folder_candidates(env));
  std::lock_guard lock(mutex_);
  loaded_at_ = now;
  registry_ = fresh;
  return fresh;
}

bool media_workflow_profile_matches(const MediaWorkflowProfile& profile, std::string_view kind,
                                    std::string_view engine, std::string_view mode,
                                    const std::set<std::string>& features) {
  if (profile.kind != kind || profile.engine != engine || profile.mode != mode) return false;
  return std::all_of(profile.requires_features.begin(), profile.requires_features.end(),
                     [&](const std::string& f) { return features.contains(f); });
}

json media_workflow_registry_json(const MediaWorkflowRegistry& registry) {
  json pipelines = json::array();
  for (const MediaWorkflowProfile& p : registry.pipelines) {
    json sizes = json::array();
    for (const MediaWorkflowResolution& r : p.official_resolutions)
      sizes.push_back(json{{"aspect", r.aspect}, {"width", r.width}, {"height", r.height}});
    json o;
    o["id"] = p.id;
    o["kind"] = p.kind;
    o["engine"] = p.engine;
    o["mode"] = p.mode;
    o["priority"] = p.priority;
    o["description"] = p.description;
    o["templates"] = p.templates;
    o["requires_reference"] = p.requires_reference;
    o["requires_features"] = p.requires_features;
    o["quality_features"] = p.quality_features;
    o["snap_native_aspect"] = p.snap_native_aspect;
    o["official_resolutions"] = sizes;
    o["default_steps"] = p.default_steps ? json(*p.default_steps) : json(nullptr);
    o["default_cfg"] = p.default_cfg ? json(*p.default_cfg) : json(nullptr);
    o["default_sampler"] = p.default_sampler ? json(*p.default_sampler) : json(nullptr);
    o["default_scheduler"] = p.default_scheduler ? json(*p.default_scheduler) : json(nullptr);
    pipelines.push_back(std::move(o));
  }
  return json{
      {"version", registry.version}, {"pipeline_count", registry.pipelines.size()}, {"pipelines", pipelines}};
}

}  // namespace sivo::media
