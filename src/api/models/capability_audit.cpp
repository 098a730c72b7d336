#include "api/models/capability_audit.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "api/models/off_io.h"
#include "api/models/route_lanes.h"
#include "core/json.h"
#include "core/text.h"
#include "media/image/media_models.h"

namespace sivo::api::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::array<std::string_view, 6> kImageRuntimes = {"sd-server",  "sd-server.exe", "sd-cli",
                                                            "sd-cli.exe", "comfyui",       "comfyui.exe"};
constexpr std::array<std::string_view, 5> kNamedImageModels = {"sdxl-turbo.gguf", "sdxl-turbo-q4.gguf",
                                                               "flux-schnell.gguf", "stable-diffusion.gguf",
                                                               "image-model.gguf"};
constexpr std::array<std::string_view, 4> kVideoRuntimes = {"video-server", "video-server.exe", "wan-server",
                                                            "wan-server.exe"};
constexpr std::array<std::string_view, 4> kAudioRuntimes = {"whisper-server", "whisper-server.exe",
                                                            "tts-server", "tts-server.exe"};
constexpr std::array<std::string_view, 4> kThreeDRuntimes = {"3d-server", "3d-server.exe", "tripo-server",
                                                             "tripo-server.exe"};
constexpr std::array<std::string_view, 4> kWeightEndings = {".gguf", ".safetensors", ".ckpt", ".bin"};

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool entry_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A regular file with this bare name in a directory of PATH.
bool on_path(const Env& env, std::string_view name) {
  const std::string path = env.get("PATH").value_or("");
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty() && regular_file_at(fs::path(dir) / std::string(name))) return true;
    start = end + 1;
  }
  return false;
}

template <size_t N>
bool runtime_program_present(const std::vector<fs::path>& folders,
                             const std::array<std::string_view, N>& names) {
  for (const auto& folder : folders) {
    for (std::string_view name : names) {
      if (entry_at(folder / std::string(name))) return true;
    }
  }
  return false;
}

// A weight file of an image model family (the media lane's family words), by any name, in one of the folders (not their subfolders).
bool image_model_file_present(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (const auto& entry : it) {
      std::error_code type_ec;
      if (!entry.is_regular_file(type_ec)) continue;
      const std::string name = text::ascii_lower(entry.path().filename().string());
      for (std::string_view ending : kWeightEndings) {
        if (name.size() <= ending.size() || !name.ends_with(ending)) continue;
        const std::string_view stem = std::string_view(name).substr(0, name.size() - ending.size());
        if (media::names_image_model_family(stem)) return true;
      }
    }
  }
  return false;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool flag_or(const json& object, const char* key, bool fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The audit of the running node: its PATH, its runtime folders and its model folders.
json audit_this_install(const lanes::FolderContext& folders) {
  CapabilityProbePlaces places;
  places.runtime_folders = capability_runtime_folders(folders);
  places.media_model_folders = lanes::model_search_dirs(folders);
  return build_capability_audit(probe_capabilities(ProcessEnv::instance(), places));
}

boost::asio::awaitable<http::Response> get_capability_audit(http::Request&, const ModelsDeps& deps) {
  auto probe = [folders = route_folders(deps.lanes)] { return audit_this_install(folders); };
  // A probe that fails counts every finding as false.
  json audit = co_await off_io(deps.lanes.blocking_pool, probe, build_capability_audit({}));
  co_return http::Response::json(200, dump_json(json{{"audit", std::move(audit)}}));
}

boost::asio::awaitable<http::Response> post_support_profile(http::Request& request, const ModelsDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json& body = std::get<json>(parsed);
  std::string task;
  if (body.is_object()) {
    const auto it = body.find("task");
    if (it != body.end() && it->is_string()) task = it->get<std::string>();
  }
  auto profile = [folders = route_folders(deps.lanes), task] {
    return support_profile(task, audit_this_install(folders));
  };
  json answer =
      co_await off_io(deps.lanes.blocking_pool, profile, support_profile(task, build_capability_audit({})));
  co_return http::Response::json(200, dump_json(json{{"profile", std::move(answer)}}));
}

}  // namespace

std::vector<fs::path> capability_runtime_folders(const lanes::FolderContext& ctx) {
  std::vector<fs::path> bases;
  if (ctx.executable && ctx.executable->has_parent_path()) bases.push_back(ctx.executable->parent_path());
  if (ctx.current_dir) {
    bases.push_back(*ctx.current_dir);
    bases.push_back(*ctx.current_dir / "server" / "ui");
    bases.push_back(*ctx.current_dir / "build" / "dev");
  }
  std::vector<fs::path> out;
  auto add = [&out](const fs::path& p) {
    const fs::path norm = p.lexically_normal();
    if (std::find(out.begin(), out.end(), norm) == out.end()) out.push_back(norm);
  };
  for (const auto& base : bases) {
    add(base);
    add(base / "binaries");
    add(base / "assets" / "binaries");
    add(base / "models");
  }
  return out;
}

CapabilityFindings probe_capabilities(const Env& env, const CapabilityProbePlaces& places) {
  CapabilityFindings found;
  found.python =
      on_path(env, "python3") || std::any_of(places.python_fallbacks.begin(), places.python_fallbacks.end(),
                                             [](const fs::path& p) { return regular_file_at(p); });
  found.pandoc = on_path(env, "pandoc");
  found.image_runtime = runtime_program_present(places.runtime_folders, kImageRuntimes);
  found.image_model = runtime_program_present(places.runtime_folders, kNamedImageModels) ||
                      image_model_file_present(places.media_model_folders);
  found.video_runtime = runtime_program_present(places.runtime_folders, kVideoRuntimes);
  found.audio_runtime = runtime_program_present(places.runtime_folders, kAudioRuntimes);
  found.three_d_runtime = runtime_program_present(places.runtime_folders, kThreeDRuntimes);
  return found;
}

json build_capability_audit(const CapabilityFindings& f) {
  const bool image_ready = f.image_runtime && f.image_model;
  const bool docx_ready = f.pandoc || f.python;
  const bool everything =
      image_ready && f.python && docx_ready && f.video_runtime && f.three_d_runtime && f.audio_runtime;
  const bool phone_stack = image_ready && f.video_runtime && f.three_d_runtime && f.audio_runtime;

  json gaps = json::array();
  if (!image_ready) gaps.push_back("Local image generation is not fully bundled on this install yet.");
  if (!f.video_runtime) gaps.push_back("Local video generation is not fully bundled on this install yet.");
  if (!f.three_d_runtime)
    gaps.push_back("AI 3D generation is not bundled yet; Rarerorid can still create 3D starter projects.");
  if (!f.audio_runtime) gaps.push_back("The full offline audio stack is not bundled yet.");

  const json capabilities = {
      {"audio", {{"full_offline_stack_ready", f.audio_runtime}}},
      {"chat", {{"phone_ready", true}, {"sync_ready", true}}},
      {"documents",
       {{"docx_preview_ready", docx_ready},
        {"pdf_preview_ready", true},
        {"rarerorid_bootstrap_ready", f.python && docx_ready},
        {"xlsx_preview_ready", f.python}}},
      {"image",
       {{"app_managed_runtime", f.image_runtime},
        {"bundled_model_present", f.image_model},
        {"bundled_runtime_present", f.image_runtime},
        {"out_of_box_ready", image_ready},
        {"phone_local_ready", image_ready}}},
      {"three_d",
       {{"bundled_ai_generation_ready", f.three_d_runtime},
        {"scene_starter_ready", true},
        {"viewer_ready", true}}},
      {"video", {{"out_of_box_ready", f.video_runtime}, {"phone_local_ready", f.video_runtime}}},
      {"rarerorid",
       {{"isolated_container", false},
        {"summary",
         "not yet isolated as a VM/container sandbox; runs in the local workspace with guarded tools"},
        {"vm_like_sandbox", false}}}};
  return {
      {"capabilities", capabilities},
      {"gaps", std::move(gaps)},
      {"overall",
       {{"can_make_everything_requested_out_of_box", everything}, {"full_creative_stack_ready", everything}}},
      {"phone",
       {{"full_local_creator_stack_ready", phone_stack},
        {"recommended_media_mode", phone_stack ? "local" : "pair_to_desktop_or_remote_gpu"},
        {"ui_shell_ready", true}}},
      {"tiny_model_support", {{"bounded_flow_boost_ready", true}, {"open_ended_parity_ready", false}}},
      {"version", 1}};
}

json support_profile(std::string_view task, const json& audit) {
  const std::string t = text::ascii_lower(task);
  json small = json::object();
  if (audit.is_object()) {
    const auto it = audit.find("tiny_model_support");
    if (it != audit.end() && it->is_object()) small = *it;
  }
  json profile = {{"bounded_flow_boost_ready", flag_or(small, "bounded_flow_boost_ready", true)},
                  {"open_ended_parity_ready", flag_or(small, "open_ended_parity_ready", false)}};
  auto staff = [&profile](const char* domain, const char* surface, json specialists, json parallel) {
    profile["domain"] = domain;
    profile["primary_surface"] = surface;
    profile["specialists"] = std::move(specialists);
    profile["parallel_specialists"] = std::move(parallel);
  };
  // The first row whose words the task contains wins; "open " and "find " keep their blank.
  if (contains_any(t, {"settings", "display", "open ", "click", "desktop"}) ||
      (contains_any(t, {"find "}) && contains_any(t, {"controls"}))) {
    staff("computer", "operator", json::array({"operator"}), json::array());
  } else if (contains_any(t, {"research", "sources", "look up", "find "})) {
    staff("research", "operator", json::array({"researcher"}), json::array({"researcher"}));
  } else if (contains_any(t, {"pdf", "spreadsheet", "briefing", "document", "docx", "xlsx"})) {
    staff("documents", "rarerorid", json::array({"writer"}), json::array({"writer"}));
    profile["rarerorid_kind"] = "document";
  } else if (contains_any(t, {"video", "image", "promo", "caption", "3d", "model"})) {
    staff("media", "rarerorid", json::array({"designer"}), json::array({"designer"}));
  } else if (contains_any(t, {"build", "website", "backend", "app", "code"})) {
    staff("build", "rarerorid", json::array({"coder", "designer"}), json::array({"designer"}));
    profile["rarerorid_kind"] = "full_stack";
  } else {
    staff("general", "chat", json::array({"assistant"}), json::array());
  }
  return profile;
}

server::RouteTable capability_routes(const std::shared_ptr<const ModelsDeps>& deps) {
  return {{.method = "GET",
           .path = "/api/capabilities/audit",
           .handler = common::with_deps(deps, get_capability_audit),
           .access = server::RouteAccess::token},
          {.method = "POST",
           .path = "/api/system/support-profile",
           .handler = common::with_deps(deps, post_support_profile),
           .access = server::RouteAccess::public_}};
}

}  // namespace sivo::api::models
