#include "operator/tools/media_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <system_error>
#include <variant>
#include <vector>

#include "core/http_reason.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "operator/tools/artifact_paths.h"
#include "operator/tools/local_api.h"
#include "providers/msg_sanitize.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 19> kImageCopiedKeys = {"image_path",
                                                               "reference_image",
                                                               "reference_image_path",
                                                               "reference_images",
                                                               "reference_image_paths",
                                                               "image_paths",
                                                               "input_image",
                                                               "init_image",
                                                               "source_image",
                                                               "model_mode",
                                                               "negative_prompt",
                                                               "negative",
                                                               "style",
                                                               "camera",
                                                               "seed",
                                                               "denoise",
                                                               "strength",
                                                               "denoise_strength",
                                                               "reference_strength"};

constexpr std::array<std::string_view, 43> kVideoCopiedKeys = {"engine",
                                                               "video_engine",
                                                               "image_path",
                                                               "reference_image",
                                                               "reference_image_path",
                                                               "seed_image",
                                                               "input_image",
                                                               "first_frame",
                                                               "first_frame_path",
                                                               "start_frame",
                                                               "start_frame_path",
                                                               "start_image",
                                                               "start_image_path",
                                                               "last_frame",
                                                               "last_frame_path",
                                                               "end_frame",
                                                               "end_frame_path",
                                                               "end_image",
                                                               "end_image_path",
                                                               "previous_video_path",
                                                               "previous_clip_path",
                                                               "sequence_mode",
                                                               "scene_directive",
                                                               "camera_directive",
                                                               "camera_motion",
                                                               "camera_lens",
                                                               "shot_size",
                                                               "camera_speed",
                                                               "camera_stabilization",
                                                               "camera_tracking",
                                                               "motion_preset",
                                                               "physics_preset",
                                                               "look_preset",
                                                               "quality_tier",
                                                               "negative_prompt",
                                                               "style",
                                                               "camera",
                                                               "seed",
                                                               "frames",
                                                               "steps",
                                                               "cfg",
                                                               "shift",
                                                               "scheduler"};

// A string argument; absent or not a string is the empty text.
std::string string_arg(const json& args, const char* key) {
  if (!args.is_object()) return {};
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An unsigned integer argument clamped to lo..hi; the fallback when absent or not one.
uint64_t clamped_unsigned(const json& args, const char* key, uint64_t fallback, uint64_t lo, uint64_t hi) {
  if (!args.is_object()) return fallback;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return fallback;
  if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return fallback;
  return std::clamp<uint64_t>(it->get<uint64_t>(), lo, hi);
}

void copy_present_keys(const json& args, json& body, const auto& keys) {
  if (!args.is_object()) return;
  for (const std::string_view key : keys) {
    const auto it = args.find(key);
    if (it != args.end() && !it->is_null()) body[std::string(key)] = *it;
  }
}

std::string indented(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

std::string status_text(int status) {
  const std::string_view reason = http_reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// One request to the node's own route, as the run's account, cancelled with the run.
LocalAnswer ask_route(const MediaToolServices& s, const char* method, const std::string& path,
                      const std::optional<json>& body, std::chrono::seconds limit) {
  if (s.http == nullptr || s.port == 0) {
    LocalAnswer answer;
    answer.transport_error = "this node's media routes cannot be reached from this run";
    return answer;
  }
  const LocalApi api{.http = *s.http, .port = s.port, .authorization = s.authorization, .cancel = s.cancel};
  return call_local_api(api, method, path, body, limit);
}

// The part of a URL after its last "/" (the whole text without one).
std::string last_url_segment(std::string_view url) {
  const size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

bool is_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The source file of an answer from its "filename", then the last segment of its "url".
std::optional<fs::path> output_file_by_name(const MediaFolderRoots& roots, const json& response) {
  if (auto by_name = resolve_media_output_file(roots, string_arg(response, "filename"))) return by_name;
  const std::string url = string_arg(response, "url");
  if (url.empty()) return std::nullopt;
  return resolve_media_output_file(roots, last_url_segment(url));
}

// Reads the head of a regular file after the size check; why not when it cannot.
Result<std::pair<uint64_t, std::string>> file_head(const fs::path& path, uint64_t least, size_t head_bytes) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) {
    const std::string why =
        ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    return fail(path.string() + " is not accessible: " + why);
  }
  if (fs::is_directory(status) || fs::is_symlink(status)) return fail(path.string() + " is not a file");
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return fail(path.string() + " is not accessible: " + ec.message());
  if (size < least) return fail(fmt::format("{} is only {} byte(s)", path.string(), size));
  std::ifstream in(path, std::ios::binary);
  std::string head(head_bytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head_bytes));
  if (!in && !in.eof()) return fail("could not read " + path.string() + ": the file could not be read");
  head.resize(static_cast<size_t>(in.gcount()));
  return std::pair{size, std::move(head)};
}

// The name and URL a delivered file is shown with.
std::pair<std::string, std::string> shown_name_and_url(const fs::path& final_path,
                                                       std::string_view fallback) {
  const std::string name = final_path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return {std::string(fallback), std::string()};
  return {name, std::string(kMediaOutputsUrlPrefix) + name};
}

// Copies the source to the final path when one was asked for; the failure message when it fails.
std::optional<std::string> deliver_copy(const fs::path& source, const fs::path& final_path,
                                        std::string_view kind) {
  std::error_code ec;
  if (final_path.has_parent_path()) {
    fs::create_directories(final_path.parent_path(), ec);
    if (ec)
      return fmt::format("Generated {} at {}, but could not create output directory: {}", kind,
                         source.string(), ec.message());
  }
  if (fs::equivalent(source, final_path, ec)) return std::nullopt;
  ec.clear();
  fs::copy_file(source, final_path, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return fmt::format("Generated {} at {}, but copying to {} failed: {}", kind, source.string(),
                       final_path.string(), ec.message());
  return std::nullopt;
}

// The text at `pointer` of an answer; empty when the answer holds no text there (any other JSON,
// or another type at that place).
std::string text_at(const json& answer, const char* pointer) {
  const json::json_pointer at(pointer);
  if (!answer.is_object() || !answer.contains(at) || !answer.at(at).is_string()) return {};
  return answer.at(at).get<std::string>();
}

// The music-video production: started, then polled until it completes or fails. The completed
// project's answer, or the message that ends the call.
std::variant<json, std::string> run_music_production(const MediaToolServices& s, const json& args) {
  Clock& clock = s.clock != nullptr ? *s.clock : SystemClock::instance();
  // The run's own operator bearer is the authorization; no owner token is fetched for it.
  if (s.authorization.empty())
    return std::string("Music-video production could not obtain Sivo' local operator authorization.");
  const LocalAnswer started = ask_route(s, "POST", "/api/generate/video/music-project",
                                        music_project_body(args), std::chrono::seconds(180));
  if (started.transport_error) return "Music-video production could not start: " + *started.transport_error;
  auto parsed = parse_json(started.body);
  if (!parsed) return "Music-video start response could not be parsed: " + parsed.error().message;
  const json& start = *parsed;
  if (const std::string error = string_arg(start, "error");
      start.is_object() && start.contains("error") && start["error"].is_string())
    return "Music-video production was rejected: " + error;
  if (!start.is_object() || !start.contains("job_id") || !start["job_id"].is_string())
    return "Music-video production returned no job id. Response:\n" + indented(start);
  const std::string job = start["job_id"].get<std::string>();
  const auto began = clock.steady_now();
  const std::string poll = "/api/generate/video/music-project/" + job;
  for (;;) {
    if (clock.steady_now() - began > s.music_limit)
      return fmt::format("Music-video production {} exceeded the 24-hour safety limit.", job);
    if (s.cancel && s.cancel->is_cancelled())
      return fmt::format("Music-video production {} is still running on this node; this call was cancelled.",
                         job);
    clock.sleep_for(std::chrono::duration_cast<Clock::Duration>(s.music_poll));
    const LocalAnswer answer = ask_route(s, "GET", poll, std::nullopt, std::chrono::seconds(30));
    // A busy or restarting server is polled again.
    if (answer.transport_error) continue;
    auto polled = parse_json(answer.body);
    if (!polled) continue;
    const std::string status = text_at(*polled, "/project/status");
    if (status == "completed") return std::move(*polled);
    if (status == "failed") {
      std::string reason = text_at(*polled, "/project/phase");
      if (reason.empty()) reason = text_at(*polled, "/job/error");
      if (reason.empty()) reason = "quality gates rejected the project";
      return fmt::format("Music-video production {} failed: {}", job, reason);
    }
  }
}

// The first of "path", "/project/final/path" and "/final/path" that the answer holds as text.
std::optional<std::string> first_path_field(const json& response) {
  if (!response.is_object()) return std::nullopt;
  for (const char* pointer : {"/path", "/project/final/path", "/final/path"}) {
    const json::json_pointer at(pointer);
    if (response.contains(at) && response.at(at).is_string()) return response.at(at).get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

void apply_media_tool_settings(MediaToolServices& services, const Env& env) {
  services.image_limit =
      std::chrono::seconds(env::clamped_int(env, "SIVO_IMAGE_TOOL_TIMEOUT_SECS", 1200, 1, 7200));
  services.video_limit =
      std::chrono::seconds(env::clamped_int(env, "SIVO_VIDEO_TOOL_TIMEOUT_SECS", 900, 1, 7200));
  services.music_poll =
      std::chrono::milliseconds(env::clamped_int(env, "SIVO_MUSIC_VIDEO_POLL_MS", 5000, 10, 60000));
}

json image_request_body(const json& args) {
  json body = json::object();
  body["prompt"] = args.is_object() && args.contains("prompt") ? args["prompt"] : json("");
  body["width"] = clamped_unsigned(args, "width", 1024, 384, 1536);
  body["height"] = clamped_unsigned(args, "height", 1024, 384, 1536);
  body["steps"] = clamped_unsigned(args, "steps", 8, 4, 40);
  const std::string tier = string_arg(args, "quality_tier");
  body["quality_tier"] = tier.empty() ? "quality" : tier;
  body["wait_for_output"] = true;
  body["restore_operator_after_media"] = true;
  copy_present_keys(args, body, kImageCopiedKeys);
  if (!body.contains("negative") && body.contains("negative_prompt"))
    body["negative"] = body["negative_prompt"];
  return body;
}

json video_request_body(const json& args) {
  json body = json::object();
  body["prompt"] = args.is_object() && args.contains("prompt") ? args["prompt"] : json("");
  body["width"] = clamped_unsigned(args, "width", 768, 256, 1280);
  body["height"] = clamped_unsigned(args, "height", 448, 256, 768);
  // "seconds" present but unusable still wins over "duration_seconds".
  const char* key = args.is_object() && args.contains("seconds") ? "seconds" : "duration_seconds";
  double seconds = 5.0;
  if (args.is_object() && args.contains(key) && args[key].is_number())
    seconds = std::clamp(args[key].get<double>(), 1.0, 10.0);
  body["seconds"] = seconds;
  body["duration_seconds"] = static_cast<uint64_t>(std::llround(seconds));
  body["fps"] = clamped_unsigned(args, "fps", 12, 8, 24);
  const std::string mode = string_arg(args, "mode");
  body["mode"] = mode.empty() ? "keyframe_motion" : mode;
  body["wait_for_output"] = true;
  body["restore_operator_after_media"] = true;
  copy_present_keys(args, body, kVideoCopiedKeys);
  return body;
}

bool is_music_video_request(const json& args) {
  if (!args.is_object()) return false;
  for (const char* key : {"purpose", "project_type", "mode"}) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    std::string word = text::ascii_lower(text::trim(it->get<std::string>()));
    std::replace(word.begin(), word.end(), '-', '_');
    if (word == "music" || word == "music_video" || word == "music_project") return true;
  }
  return false;
}

json music_project_body(const json& args) {
  json body = args.is_object() ? args : json::object();
  body["purpose"] = "music_project";
  body["creative_direction"] = args.is_object() && args.contains("prompt") ? args["prompt"] : json("");
  body["wait_for_output"] = true;
  body["restore_operator_after_media"] = true;
  return body;
}

std::string describe_vram_swap(const json& response) {
  if (!response.is_object() || !response.contains("vram_swap")) return {};
  const json& swap = response["vram_swap"];
  auto text_of = [&swap](const char* key, std::string fallback) {
    return swap.is_object() && swap.contains(key) && swap[key].is_string() ? swap[key].get<std::string>()
                                                                           : fallback;
  };
  auto flag_of = [&swap](const char* key) {
    return swap.is_object() && swap.contains(key) && swap[key].is_boolean() && swap[key].get<bool>();
  };
  const uint64_t total = clamped_unsigned(swap, "total_ms", 0, 0, UINT64_MAX);
  return fmt::format("\nVRAM swap: action={}, total_ms={}, operator_evicted={}, operator_restored={}. {}",
                     text_of("action", "unknown"), total, flag_of("operator_evicted"),
                     flag_of("operator_restored"), text::utf8_prefix_chars(text_of("fit_decision", ""), 180));
}

std::optional<fs::path> resolve_media_output_file(const MediaFolderRoots& roots, std::string_view name) {
  if (text::trim(name).empty() || text::contains(name, "/") || text::contains(name, "\\") ||
      text::contains(name, ".."))
    return std::nullopt;
  const fs::path candidate = media_outputs_dir(roots) / std::string(name);
  if (!is_file_at(candidate)) return std::nullopt;
  return candidate;
}

Result<uint64_t> check_png_file(const fs::path& path) {
  auto head = file_head(path, 8, 8);
  if (!head) return fail(head.error().message);
  static constexpr std::array<unsigned char, 8> kSignature = {137, 80, 78, 71, 13, 10, 26, 10};
  const std::string& bytes = head->second;
  if (bytes.size() < 8 ||
      !std::equal(kSignature.begin(), kSignature.end(), bytes.begin(),
                  [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
    return fail(path.string() + " does not have a PNG signature");
  return head->first;
}

Result<uint64_t> check_video_file(const fs::path& path) {
  auto head = file_head(path, 12, 12);
  if (!head) return fail(head.error().message);
  const std::string& bytes = head->second;
  const bool webm = bytes.size() >= 4 && bytes.compare(0, 4, "\x1a\x45\xdf\xa3") == 0;
  const bool mp4 = bytes.size() >= 12 && bytes.compare(4, 4, "ftyp") == 0;
  if (!webm && !mp4) return fail(path.string() + " is not a recognized mp4/webm container");
  return head->first;
}

MediaToolResult run_generate_image_tool(const MediaToolServices& s, const json& args,
                                        const std::string& output_path) {
  const std::string prompt = string_arg(args, "prompt");
  if (text::trim(prompt).empty()) return {"Error: prompt is required for generate_image", std::nullopt};
  const json body = image_request_body(args);
  const bool copy_asked = !text::trim(output_path).empty();
  const std::string shown = copy_asked ? output_path : std::string("(media output dir)");
  log::out("[Sivo] generate_image request: output_path=" + shown);
  const LocalAnswer answer = ask_route(s, "POST", "/api/generate/image", body, s.image_limit);
  if (answer.transport_error)
    return {"Image generation request failed: " + *answer.transport_error, std::nullopt};
  auto parsed = parse_json(answer.body);
  if (!parsed) return {"Image generation response parse failed: " + parsed.error().message, std::nullopt};
  const json& response = *parsed;
  const std::string status = status_text(answer.status);
  const std::string vram = describe_vram_swap(response);
  if (response.is_object() && response.contains("error") && response["error"].is_string()) {
    const std::string error = response["error"].get<std::string>();
    log::out(fmt::format("[Sivo] generate_image failed: output_path={} status={} error={}", shown, status,
                         text::utf8_prefix_chars(error, 240)));
    return {"Image generation failed: " + error + vram, std::nullopt};
  }
  std::optional<fs::path> source;
  if (const std::string path = string_arg(response, "path"); !path.empty() && is_file_at(path)) source = path;
  if (!source) source = output_file_by_name(s.roots, response);
  if (!source) {
    log::out(fmt::format("[Sivo] generate_image failed: output_path={} status={} no local source path", shown,
                         status));
    return {"Image generation returned no local output path. Response:\n" + indented(response), std::nullopt};
  }
  const auto source_size = check_png_file(*source);
  if (!source_size) {
    log::out(fmt::format("[Sivo] generate_image failed: output_path={} status={} invalid source file: {}",
                         shown, status, source_size.error().message));
    return {"Image generation returned a local output path, but the file was not a valid PNG: " +
                source_size.error().message,
            std::nullopt};
  }
  const fs::path final_path = copy_asked ? fs::path(output_path) : *source;
  if (copy_asked)
    if (auto failed = deliver_copy(*source, final_path, "image")) return {*failed, std::nullopt};
  const auto final_size = check_png_file(final_path);
  if (!final_size) {
    log::out(fmt::format("[Sivo] generate_image failed: output_path={} status={} invalid final file: {}",
                         shown, status, final_size.error().message));
    return {"Image generation did not create a valid PNG at the requested output path: " +
                final_size.error().message,
            std::nullopt};
  }
  log::out(fmt::format("[Sivo] generate_image saved: source={} source_size={} final={} final_size={}",
                       source->string(), *source_size, final_path.string(), *final_size));
  const auto [name, url] = shown_name_and_url(final_path, "generated image");
  // Every delivered picture is checked against its prompt, so the model learns of wrong lettering.
  std::string review;
  if (s.reviewer != nullptr) {
    if (const auto line = s.reviewer->review_generated_image(final_path, prompt))
      review = "\nSELF-REVIEW: " + *line;
  }
  return {
      fmt::format("OK generated image asset: {}\nfile: {}\nurl: {}{}{}\nUse this as a mockup/reference asset "
                  "in the UI build, and screenshot the finished page after embedding it.",
                  name, final_path.string(), url, vram, review),
      final_path.string()};
}

MediaToolResult run_generate_video_tool(const MediaToolServices& s, const json& args,
                                        const std::string& output_path) {
  const std::string prompt = string_arg(args, "prompt");
  if (text::trim(prompt).empty()) return {"Error: prompt is required for generate_video", std::nullopt};
  const bool music = is_music_video_request(args);
  json response;
  if (music) {
    auto produced = run_music_production(s, args);
    if (auto* message = std::get_if<std::string>(&produced)) return {std::move(*message), std::nullopt};
    response = std::get<json>(std::move(produced));
  } else {
    const LocalAnswer answer =
        ask_route(s, "POST", "/api/generate/video", video_request_body(args), s.video_limit);
    if (answer.transport_error)
      return {"Video generation request failed: " + *answer.transport_error, std::nullopt};
    auto parsed = parse_json(answer.body);
    if (!parsed) return {"Video generation response parse failed: " + parsed.error().message, std::nullopt};
    response = std::move(*parsed);
  }
  const std::string vram = describe_vram_swap(response);
  if (response.is_object() && response.contains("error") && response["error"].is_string())
    return {"Video generation failed: " + response["error"].get<std::string>() + vram, std::nullopt};
  std::optional<fs::path> source;
  if (const auto path = first_path_field(response); path && is_file_at(*path)) source = *path;
  if (!source) source = output_file_by_name(s.roots, response);
  if (!source)
    return {"Video generation returned no local output path. Response:\n" + indented(response), std::nullopt};
  const bool copy_asked = !text::trim(output_path).empty();
  const fs::path final_path = copy_asked ? fs::path(output_path) : *source;
  if (copy_asked)
    if (auto failed = deliver_copy(*source, final_path, "video")) return {*failed, std::nullopt};
  const auto size = check_video_file(final_path);
  if (!size)
    return {"Video generation did not create a valid mp4/webm at the requested output path: " +
                size.error().message,
            std::nullopt};
  log::out(fmt::format("[Sivo] generate_video saved: source={} final={} final_size={}", source->string(),
                       final_path.string(), *size));
  const auto [name, url] = shown_name_and_url(final_path, "generated video");
  std::string engine = music ? "autonomous_music_video_project" : string_arg(response, "engine");
  if (engine.empty()) engine = "local_video";
  return {
      fmt::format("OK generated video asset: {}\nfile: {}\nurl: {}\nengine: {}\nbytes: {}{}\nUse this MP4 as "
                  "a real generated video asset; do not describe it as complete unless this file path is "
                  "present.",
                  name, final_path.string(), url, engine, *size, vram),
      final_path.string()};
}

std::string media_file_stem(std::string_view name) {
  std::string unified(name);
  std::replace(unified.begin(), unified.end(), '\\', '/');
  const size_t slash = unified.rfind('/');
  std::string base(text::trim(slash == std::string::npos ? std::string_view(unified)
                                                         : std::string_view(unified).substr(slash + 1)));
  const std::string lower = text::ascii_lower(base);
  for (const std::string_view ending : {".png", ".jpg", ".jpeg", ".webp", ".mp4", ".webm", ".mov", ".m4v"}) {
    if (lower.size() > ending.size() && lower.ends_with(ending)) {
      base.resize(base.size() - ending.size());
      break;
    }
  }
  return base;
}

std::string build_loop_media_relative_path(bool video, const json& args, std::string_view id8) {
  const std::string_view folder_default = video ? "videos" : "images";
  const std::string_view ending = video ? ".mp4" : ".png";
  std::string o(text::trim(string_arg(args, "output_path")));
  std::replace(o.begin(), o.end(), '\\', '/');
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    const size_t slash = o.find('/', start);
    pieces.push_back(o.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  bool usable = !o.empty() && !text::contains(o, "://") && !text::contains(o, ":") && !o.starts_with('/');
  bool blank_piece = false;
  for (const std::string& piece : pieces) {
    if (piece == "..") usable = false;
    if (text::trim(piece).empty()) blank_piece = true;
  }
  if (blank_piece && text::contains(o, "//")) usable = false;
  if (usable) {
    std::vector<std::string> parts;
    for (const std::string& piece : pieces)
      if (!piece.empty() && piece != ".") parts.push_back(piece);
    if (!parts.empty()) {
      const std::string stem = asset_slug(media_file_stem(parts.back()));
      const std::string folder = parts.size() == 1 ? std::string(folder_default) : asset_slug(parts.front());
      return folder + "/" + stem + std::string(ending);
    }
  }
  return fmt::format("{}/{}-{}{}", folder_default, asset_slug(string_arg(args, "prompt")), id8, ending);
}

std::string run_build_loop_media_tool(const BuildLoopMedia& media, std::string_view name, const json& args,
                                      std::vector<std::string>& written) {
  const bool video = name == "generate_video";
  const std::string tool(video ? "generate_video" : "generate_image");
  if (text::trim(string_arg(args, "prompt")).empty()) return "ERROR: prompt is required for " + tool + ".";
  const std::string rel = build_loop_media_relative_path(video, args, server::auth::uuid_v4().substr(0, 8));
  const fs::path full = artifact_folder_of(media.entry) / rel;
  const std::string full_text = full.string();
  const MediaToolResult result = video ? run_generate_video_tool(media.services, args, full_text)
                                       : run_generate_image_tool(media.services, args, full_text);
  auto note_written = [&written](const std::string& path) {
    if (std::find(written.begin(), written.end(), path) == written.end()) written.push_back(path);
  };
  if (result.final_path) note_written(*result.final_path);
  const bool arrived = is_file_at(full) && (video || result.final_path == full_text);
  if (!arrived)
    return fmt::format(
        "ERROR: {} did not create the expected artifact asset at {} ({}). Underlying result:\n{}", tool, rel,
        full_text, providers::truncate_feedback_middle(result.message, 1200));
  note_written(full_text);
  const std::string output = providers::truncate_feedback_middle(result.message, 900);
  const std::string entry = media.entry.string();
  if (video)
    return fmt::format(
        "OK: generated real video asset.\nrelative_path: {0}\nfile: {1}\nUse exactly this relative path from "
        "{2}: "
        "<video src=\"{0}\" autoplay muted loop playsinline></video>. run_and_verify will fail if this path "
        "is "
        "missing.\n\nUnderlying generate_video result:\n{3}",
        rel, full_text, entry, output);
  return fmt::format(
      "OK: generated real image asset.\nrelative_path: {0}\nfile: {1}\nUse exactly this relative path from "
      "{2}: "
      "<img src=\"{0}\">, CSS url('{0}'), or TextureLoader.load('{0}'). run_and_verify will fail if this "
      "path is "
      "missing.\n\nUnderlying generate_image result:\n{3}",
      rel, full_text, entry, output);
}

}  // namespace sivo::operator_
