#include "operator/builder/page_assets.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json.h"
#include "core/json_member.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/builder/page_io.h"
#include "operator/text/path_forms.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

using page_io::thinking;

constexpr std::string_view kArtDirectorSystem =
    "You are an art director planning local image assets for ONE web page. Decide only assets that would "
    "materially improve this specific page. Reply ONLY JSON: "
    "{\"assets\":[{\"id\":\"short-id\",\"role\":\"hero|background|product|icon|texture|illustration|other\","
    "\"prompt\":\"image generation "
    "prompt\",\"width\":1024,\"height\":768,\"filename\":\"assets/name.png\"}]}. "
    "Rules: 0 to 4 assets; no prose; filenames must be relative PNG paths under assets/; prompts must be "
    "concrete and reusable; do not ask for logos/text-heavy images.";

std::string collapsed(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (blank) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

uint32_t clamped_size(const json& item, const char* key) {
  if (!item.contains(key) || !item[key].is_number()) return 1024;
  const double v = item[key].get<double>();
  return static_cast<uint32_t>(std::clamp(v, 384.0, 1536.0));
}

}  // namespace

std::string page_asset_slug(std::string_view text, std::string_view fallback) {
  std::string slug;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!slug.ends_with('-')) {
      slug.push_back('-');
    }
    if (slug.size() > 39) break;
  }
  while (slug.starts_with('-')) slug.erase(0, 1);
  while (slug.ends_with('-')) slug.pop_back();
  return slug.empty() ? std::string(fallback) : slug;
}

std::string page_asset_path(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::vector<std::string> segments;
  size_t from = 0;
  while (from <= s.size()) {
    const size_t slash = s.find('/', from);
    const std::string part = s.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    const std::string_view t = text::trim(part);
    if (!t.empty() && t != ".") segments.push_back(part);
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  const std::string folder =
      !segments.empty() && (segments.front() == "assets" || segments.front() == "images") ? segments.front()
                                                                                          : "assets";
  std::string base = segments.empty() ? s : segments.back();
  for (std::string_view suffix : {".png", ".jpg", ".jpeg", ".webp"})
    while (base.ends_with(suffix)) base.erase(base.size() - suffix.size());
  return folder + "/" + page_asset_slug(base, "asset") + ".png";
}

std::vector<PageAssetSpec> named_picture_specs(const std::vector<std::string>& subjects) {
  std::vector<PageAssetSpec> out;
  for (size_t k = 0; k < subjects.size() && k < 8; ++k) {
    const std::string slug = page_asset_slug(subjects[k], "picture");
    out.push_back(
        {.id = "picture-" + slug,
         .role = "picture",
         .prompt =
             "a picture made for " + subjects[k] +
             ", distinct from the others, high quality reusable transparent-safe game/UI asset, no text",
         .filename = fmt::format("assets/generated-picture-{}-{}.png", k + 1, slug)});
  }
  return out;
}

std::vector<PageAssetSpec> read_planned_assets(std::string_view reply) {
  const std::string_view t = text::trim(reply);
  auto parsed = parse_json(t);
  if (!parsed) {
    const bool object = t.find('{') != std::string_view::npos;
    const size_t a = object ? t.find('{') : t.find('[');
    const size_t b = t.rfind(object ? '}' : ']');
    if (a != std::string_view::npos && b != std::string_view::npos && a < b)
      parsed = parse_json(t.substr(a, b - a + 1));
  }
  std::vector<PageAssetSpec> out;
  if (!parsed) return out;
  const json* items = nullptr;
  if (parsed->is_object() && parsed->contains("assets") && (*parsed)["assets"].is_array())
    items = &(*parsed)["assets"];
  else if (parsed->is_array())
    items = &*parsed;
  if (items == nullptr) return out;
  for (size_t i = 0; i < items->size() && i < 4; ++i) {
    const json& item = (*items)[i];
    if (!item.is_object()) continue;
    PageAssetSpec spec;
    spec.role = page_asset_slug(trimmed_text_member(item, "role"), "asset");
    spec.prompt = trimmed_text_member(item, "prompt");
    if (spec.prompt.size() <= 11) continue;
    spec.id = page_asset_slug(trimmed_text_member(item, "id"), spec.role);
    const std::string file = trimmed_text_member(item, "filename");
    spec.filename = page_asset_path(file.empty() ? spec.id : file);
    spec.width = clamped_size(item, "width");
    spec.height = clamped_size(item, "height");
    out.push_back(std::move(spec));
  }
  return out;
}

std::vector<PageAssetSpec> ensure_hero_image_asset(std::vector<PageAssetSpec> assets,
                                                   std::string_view request, bool required, bool* added) {
  if (added) *added = false;
  const bool has_images = std::any_of(assets.begin(), assets.end(), [](const PageAssetSpec& a) {
    std::string f = a.filename;
    std::replace(f.begin(), f.end(), '\\', '/');
    return f.starts_with("images/");
  });
  if (!required || has_images) return assets;
  assets.insert(assets.begin(), PageAssetSpec{.id = "hero-background",
                                              .role = "hero",
                                              .prompt = "wide cinematic website hero background, " +
                                                        text::utf8_prefix_chars(collapsed(request), 420) +
                                                        ", no text, no logos, natural composition",
                                              .filename = "images/hero-background.png",
                                              .width = 1536,
                                              .height = 896});
  if (assets.size() > 4) assets.resize(4);
  if (added) *added = true;
  return assets;
}

std::string format_asset_manifest(const std::vector<GeneratedPageAsset>& assets) {
  if (assets.empty()) return {};
  std::string out =
      "\n\nGenerated local image assets are available. Use these exact relative paths in the HTML/CSS when "
      "they "
      "fit the design; do not invent missing asset paths:\n";
  for (const auto& a : assets)
    out += "- role: " + a.role + "; path: " + a.relative + "; prompt: " + a.prompt + "\n";
  out +=
      "Reference them as <img src=\"images/name.png\">, <img src=\"assets/name.png\">, CSS "
      "url('images/name.png'), "
      "or CSS url('assets/name.png') as listed. The final gate will fail if any referenced local asset path "
      "is "
      "missing.\n";
  return out;
}

asio::awaitable<PageAssetOutcome> run_page_asset_phase(WebRepairPorts& ports, PageAssetRequest request) {
  PageAssetOutcome out;
  const bool required = request.needs_pictures || !request.picture_subjects.empty();
  const bool may_want = required || (!request.pictures_ruled_out && request.makes_page_or_game);
  const bool plans = request.whole_page
                         ? !request.code_work &&
                               (required || (!request.deliverable_without_clean_loop &&
                                             ((!request.pictures_ruled_out && request.makes_page_or_game) ||
                                              request.is_game)))
                         : !request.picture_subjects.empty() || may_want || request.is_game;
  if (!has_html_or_htm_extension(request.target) || !plans) co_return out;
  thinking(ports, request.whole_page ? "Planning generated visual assets before full-file authoring..."
                                     : "Planning generated visual assets for this page...");
  std::vector<PageAssetSpec> planned;
  if (request.picture_subjects.size() >= 2) {
    planned = named_picture_specs(request.picture_subjects);
  } else if (!text::trim(request.model).empty()) {
    // A page that is there already (a rebuild) is shown to the art director, so the plan fits it.
    const std::string current = text::utf8_prefix_chars(read_whole_file(request.target).value_or(""), 6000);
    auto asking = ports.call_model(repair_request(request.model, std::string(kArtDirectorSystem),
                                                  "Task:\n" + request.task + "\n\nCurrent HTML, if any:\n" +
                                                      current + "\n\nPlan the helpful generated image assets only.",
                                                  0.35, 900));
    auto reply = co_await std::move(asking);
    if (reply) planned = read_planned_assets(model_reply_text(*reply));
  }
  bool hero = false;
  planned = ensure_hero_image_asset(std::move(planned), request.task, required, &hero);
  if (hero) thinking(ports, "Using deterministic generated hero image asset request for this page.");
  if (planned.empty()) co_return out;
  thinking(ports, fmt::format("Generating {} local image asset(s)...", planned.size()));
  const fs::path folder = request.target.has_parent_path() ? request.target.parent_path() : fs::path(".");
  std::vector<GeneratedPageAsset> produced;
  std::vector<std::string> skipped;
  for (const auto& spec : planned) {
    const fs::path written = folder / spec.filename;
    std::error_code ec;
    std::optional<std::string> error = "image generation failed";
    if (ports.has_make_image()) {
      fs::create_directories(written.parent_path(), ec);
      auto making = ports.make_image(spec.prompt, spec.width, spec.height, written);
      error = co_await std::move(making);
    }
    if (!error && fs::exists(written, ec)) {
      produced.push_back({spec.id, spec.role, spec.prompt, spec.filename, written});
      // Two planned pictures may share one file: the run's written files name it once.
      if (std::ranges::find(out.written, written.string()) == out.written.end())
        out.written.push_back(written.string());
    } else {
      skipped.push_back(spec.id + " (" + (request.whole_page ? spec.role : spec.filename) +
                        ") skipped: " + error.value_or("image generation failed"));
    }
  }
  if (!produced.empty()) {
    thinking(ports, fmt::format("✓ generated {} asset(s) for {}", produced.size(),
                                request.whole_page ? "full-file authoring" : "the build"));
    out.manifest = format_asset_manifest(produced);
  } else if (!skipped.empty()) {
    thinking(ports, "Image asset generation was unavailable; continuing without generated assets.");
    if (required)
      out.failure = "required generated image asset was not produced: " + page_io::joined(skipped, "; ");
  }
  co_return out;
}

}  // namespace sivo::operator_::builder
