#include "operator/builder/page_fallbacks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/env_table.h"
#include "core/json.h"
#include "core/text.h"
#include "operator/builder/page_io.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/builder/walkthrough_gates.h"
#include "operator/run/interactive_outcome.h"
#include "operator/text/small_text.h"
#include "sivo_operator_builder_embedded.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace page_io;

namespace {

// Why the page could not be written, in the system's words, or none when it was.
std::optional<std::string> write_refusal(const fs::path& path, std::string_view content) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (out && out.flush()) return std::nullopt;
  const int error = errno;
  return error != 0 ? std::generic_category().message(error) : std::string("the write did not complete");
}

constexpr std::string_view kScaffoldLabel =
    "System fallback scaffold (model did not converge): writing labeled voxel-game scaffold after authored "
    "attempts failed.";
constexpr std::string_view kDesignPrompt =
    "You are an art director naming a 3D particle-cosmos website. Reply with ONLY compact JSON, no prose, no "
    "code, with these string keys: title (1-2 words, ALL CAPS brand), subtitle (3-5 words), tagline (one "
    "sentence, <=22 words), colorA, colorB, colorC (three vivid hex colors like #7c5cff that look great "
    "glowing on black), form1, form2, form3, form4 (short evocative names for four morphing shapes: a galaxy, "
    "a sphere, a ring, a field). Match the theme the user asks for.";
// The addons the particle world imports directly.
const std::vector<std::string> kWorldAddons = {"controls/OrbitControls.js", "postprocessing/EffectComposer.js",
                                               "postprocessing/RenderPass.js", "postprocessing/UnrealBloomPass.js",
                                               "postprocessing/OutputPass.js"};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

void add_once(std::vector<std::string>& files, const std::string& path) {
  if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
}

asio::awaitable<ExitGateOutcome> gate(WebRepairPorts& ports, const PageBuildRequest& request, bool is_game,
                                      std::vector<std::string>& files) {
  std::vector<std::string> repairs;
  // No model repair: the page is the node's own, proven one; a model rewriting it would ship
  // something that is neither the scaffold it is labelled as nor the authored build.
  ExitGateRequest asked{.goal = request.task,
                        .path = request.target,
                        .model = {},
                        .expect_canvas = true,
                        .is_game = is_game,
                        .behavior_gate = true,
                        .completion = request.completion,
                        .touched_files = &files,
                        .repairs = &repairs};
  co_return co_await run_artifact_exit_gate(ports, std::move(asked));
}

}  // namespace

PageFallback choose_page_fallback(const PageFallbackFacts& facts, std::string_view core_request, const Env& env) {
  if (facts.makes_game && env::on(env, "SIVO_ENABLE_PLAYABLE_GAME_TEMPLATE_FALLBACK"))
    return PageFallback::game_scaffold;
  if (!facts.real_time_3d_page || facts.real_time_3d_game) return PageFallback::none;
  const std::string lower = text::ascii_lower(core_request);
  bool opted_out = false;
  for (std::string_view phrase : {"no scaffold", "no fallback", "from scratch only", "hand-code only"})
    opted_out = opted_out || lower.find(phrase) != std::string::npos;
  if (opted_out && !env::on(env, "SIVO_ENABLE_3D_SCAFFOLD_FALLBACK")) return PageFallback::none;
  return PageFallback::three_d_world;
}

std::string slug_key(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) && u < 0x80) {
      if (gap && !out.empty()) out.push_back('-');
      gap = false;
      out.push_back(static_cast<char>(std::tolower(u)));
    } else {
      gap = true;
    }
  }
  if (out.size() > 48) out.resize(48);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? std::string("asset") : out;
}

std::string texture_map_text(const std::vector<std::string>& produced, const fs::path& target_folder) {
  nlohmann::json map = nlohmann::json::object();
  size_t index = 0;
  const fs::path folder = target_folder.lexically_normal();
  for (const std::string& file : produced) {
    if (!text::ascii_lower(file).ends_with(".png")) continue;
    const fs::path path(file);
    const std::string stem = path.stem().string();
    const std::string name =
        text::is_valid_utf8(stem) ? slug_key(stem) : slug_key("generated-texture-" + std::to_string(index));
    ++index;
    std::string value = file;
    const fs::path relative = path.lexically_normal().lexically_relative(folder);
    if (!relative.empty() && *relative.begin() != ".." && path.is_absolute() == folder.is_absolute())
      value = relative.generic_string();
    std::replace(value.begin(), value.end(), '\\', '/');
    if (!text::is_valid_utf8(value)) continue;
    map[name] = value;
  }
  try {
    return map.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

// The template's ten fields are read once, by the one reading of a model's design object.
WorldDesign parse_world_design(const nlohmann::json& object) {
  const nlohmann::json fields = particle_world_fields(object);
  return WorldDesign{.title = fields["title"],
                     .subtitle = fields["subtitle"],
                     .tagline = fields["tagline"],
                     .color_a = fields["colorA"],
                     .color_b = fields["colorB"],
                     .color_c = fields["colorC"],
                     .form1 = fields["form1"],
                     .form2 = fields["form2"],
                     .form3 = fields["form3"],
                     .form4 = fields["form4"]};
}

std::optional<nlohmann::json> design_object(std::string_view reply) {
  const size_t open = reply.find('{'), close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  Result<nlohmann::json> parsed = parse_json(reply.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::string three_import_map(const ThreeSource& three, const std::vector<std::string>& addons) {
  const std::string_view version = verify::kThreeModuleVersion;
  const std::string module = verify::three_cdn_url(three.cdn, version, "build/three.module.js");
  nlohmann::json map = {{"imports",
                         {{"three", module},
                          {"three/addons/", verify::three_cdn_url(three.cdn, version, "examples/jsm/")}}}};
  nlohmann::json integrity = nlohmann::json::object();
  const fs::path copy = three.copies / ("three@" + std::string(version));
  if (std::string sri = verify::file_integrity(copy / "build/three.module.js"); !sri.empty())
    integrity[module] = sri;
  for (const std::string& addon : addons)
    if (std::string sri = verify::file_integrity(copy / "examples/jsm" / addon); !sri.empty())
      integrity[verify::three_cdn_url(three.cdn, version, "examples/jsm/" + addon)] = sri;
  if (!integrity.empty()) map["integrity"] = std::move(integrity);
  return "<script type=\"importmap\">\n" + map.dump(2) + "\n</script>";
}

std::string voxel_scaffold_page(std::string_view texture_map, std::string_view import_map, int world_radius) {
  std::string page(operator_builder_resources::voxel_scaffold_html());
  replace_all(page, "{{THREE_IMPORT_MAP}}", import_map);
  replace_all(page, "__TEXTURE_MAP__", texture_map);
  replace_all(page, "{{WORLD_RADIUS}}", std::to_string(world_radius));
  return page;
}

std::string world_page(const WorldDesign& design, std::string_view import_map) {
  std::string page(operator_builder_resources::particle_world_html());
  replace_all(page, "{{THREE_IMPORT_MAP}}", import_map);
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"{{TITLE}}", &design.title},     {"{{SUBTITLE}}", &design.subtitle}, {"{{TAGLINE}}", &design.tagline},
      {"{{COLOR_A}}", &design.color_a}, {"{{COLOR_B}}", &design.color_b},   {"{{COLOR_C}}", &design.color_c},
      {"{{FORM1}}", &design.form1},     {"{{FORM2}}", &design.form2},       {"{{FORM3}}", &design.form3},
      {"{{FORM4}}", &design.form4}};
  for (const auto& [placeholder, value] : fields) replace_all(page, placeholder, *value);
  return page;
}

asio::awaitable<PageFallbackOutcome> run_game_scaffold_fallback(WebRepairPorts& ports, const PageBuildRequest& request,
                                                                const ThreeSource& three, std::string authored_failure,
                                                                std::vector<std::string> produced) {
  const fs::path& target = request.target;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string textures = texture_map_text(produced, folder);
  thinking(ports, std::string(kScaffoldLabel));
  const int radius = static_cast<int>(
      env::integer(ports.env ? *ports.env : ProcessEnv::instance(), "SIVO_GAME_SCAFFOLD_WORLD_RADIUS"));
  const std::string page = voxel_scaffold_page(textures, three_import_map(three, {}), radius);
  std::optional<std::string> failure;
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) {
    failure = "could not create fallback target directory: " + ec.message();
  } else if (std::optional<std::string> refused = write_refusal(target, page)) {
    failure = "could not write system fallback scaffold: " + *refused;
  } else {
    add_once(produced, target.string());
    if (ports.written_files) ports.written_files->add(target.string());
    const ExitGateOutcome verdict = co_await gate(ports, request, true, produced);
    if (!verdict.passed) failure = verdict.text;
  }
  PageFallbackOutcome out{.files = produced, .outcome_label = std::string(kScaffoldOutcomeLabel)};
  if (failure) {
    out.status = "incomplete";
    out.summary = word_build_outcome(kScaffoldNotCompleted, "Authored build failed: " + authored_failure +
                                                                ". System fallback scaffold also failed: " + *failure);
    co_return out;
  }
  out.status = "done";
  out.summary = "Used system fallback scaffold (model did not converge) at " + target.string() +
                ". This is NOT a model-authored game; the model-authored incremental build failed before this "
                "labeled fallback was written.\n\nAuthored build failure before fallback: " +
                authored_failure;
  co_return out;
}

asio::awaitable<PageFallbackOutcome> run_three_d_world_fallback(WebRepairPorts& ports, const PageBuildRequest& request,
                                                                const ThreeSource& three, std::string authored_failure,
                                                                std::vector<std::string> authored_files) {
  const fs::path& target = request.target;
  thinking(ports, "Designing the 3D world (theme + palette)...");
  WorldDesign design;
  if (!text::trim(request.model).empty() && ports.has_call_model()) {
    nlohmann::json body = repair_request(request.model, std::string(kDesignPrompt),
                                         "Theme request: " + request.task + "\n\nReturn only the JSON.", 0.6, 320);
    auto reply = co_await ports.call_model(std::move(body));
    if (reply)
      if (std::optional<nlohmann::json> object = design_object(model_reply_text(*reply)))
        design = parse_world_design(*object);
  }
  thinking(ports, "Building \"" + design.title + "\" - GPU particles, bloom, ACES, live controls...");
  const std::string page = world_page(design, three_import_map(three, kWorldAddons));
  std::vector<std::string> files;
  std::optional<std::string> failure;
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(target, ec));
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) failure = "could not create target directory: " + ec.message();
  if (!failure && ports.has_take_undo_snapshot()) {
    std::vector<std::string> paths(1, target.string());
    const std::optional<std::string> saved = co_await ports.take_undo_snapshot(std::move(paths));
    if (saved && is_undo_snapshot_warning(*saved, existed))
      failure = *saved + ". Refusing to write without a recoverable undo snapshot.";
  }
  if (!failure) {
    emit_page_change(ports, target, read_text(target).value_or(""), page);
    if (std::optional<std::string> refused = write_refusal(target, page)) {
      failure = "could not write 3D site: " + *refused;
    } else {
      add_once(files, target.string());
      if (ports.written_files) ports.written_files->add(target.string());
      const ExitGateOutcome verdict = co_await gate(ports, request, false, files);
      if (!verdict.passed) failure = verdict.text;
    }
  }
  PageFallbackOutcome out{.outcome_label = std::string(kWorldOutcomeLabel)};
  if (failure) {
    out.status = "incomplete";
    out.files = std::move(authored_files);
    out.summary = word_build_outcome(kWorldNotCompleted, "Authored build failed: " + authored_failure +
                                                             ". Fallback build failed: " + *failure);
    co_return out;
  }
  thinking(ports, fmt::format("✓ {} is live ({} bytes) - interactive WebGL, 4 morphing forms, bloom + filmic color",
                              design.title, page.size()));
  out.status = "done";
  out.files = std::move(files);
  out.summary = fmt::format(
      "Built an interactive 3D website - \"{}: {}\" - at {} ({} bytes). It's a self-contained WebGL particle cosmos "
      "(Three.js): 150,000 GPU points that morph between four forms ({}, {}, {}, {}), with UnrealBloom, ACES filmic "
      "tone mapping, OrbitControls, mouse parallax, live Glow/Drift sliders, and a glassmorphism HUD. Opens directly "
      "in any browser - drag to orbit, scroll to dive.",
      design.title, design.subtitle, target.string(), page.size(), design.form1, design.form2, design.form3,
      design.form4);
  co_return out;
}

}  // namespace sivo::operator_::builder
