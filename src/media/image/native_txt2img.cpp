#include "media/image/native_txt2img.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "media/image/image_status.h"
#include "media/image/media_models.h"
#include "media/image/media_state.h"
#include "media/image/native_polish.h"
#include "media/image/native_settings.h"
#include "media/ops/image_bytes.h"
#include "media/ops/inpaint.h"
#include "media/ops/media_files.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string prompt_preview(std::string_view prompt) {
  std::string joined;
  for (std::string_view rest = prompt; !rest.empty();) {
    const size_t start = rest.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t\r\n\f\v");
    if (!joined.empty()) joined.push_back(' ');
    joined.append(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (text::char_count(joined) <= 320) return joined;
  return std::string(text::trim(text::utf8_prefix_chars(joined, 319))) + "\xE2\x80\xA6";
}

std::string timeout_error(std::string_view word, uint64_t seconds) {
  return fmt::format(
      "Native Stable Diffusion {} timed out after {}s. I stopped waiting instead of leaving the chat stuck. "
      "Restart the "
      "local media runtime from Settings/Dashboard, or switch/download a faster native SD model for this "
      "device.",
      word, seconds);
}

}  // namespace

HttpRequest MediaClient::request(std::string method, std::string_view path,
                                 std::chrono::milliseconds limit) const {
  HttpRequest r;
  r.method = std::move(method);
  r.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
  r.no_proxy = true;
  r.connect_timeout = std::min(limit, std::chrono::milliseconds(2000));
  r.total_timeout = limit;
  r.max_body_bytes = kMaxImageBase64Bytes / 3 * 4 + (size_t{1} << 20);
  return r;
}

std::expected<HttpResponse, HttpError> MediaClient::get(std::string_view path,
                                                        std::chrono::milliseconds limit) {
  return client_.fetch(request("GET", path, limit));
}

std::expected<HttpResponse, HttpError> MediaClient::post_json(std::string_view path, const json& body,
                                                              std::chrono::milliseconds limit) {
  HttpRequest r = request("POST", path, limit);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = dump_json(body);
  return client_.fetch(std::move(r));
}

std::string loaded_model_name(const json& options) {
  if (!options.is_object()) return "";
  for (const char* key : {"sd_model_checkpoint", "model", "model_path"})
    if (auto it = options.find(key); it != options.end() && it->is_string()) return it->get<std::string>();
  return "";
}

Result<std::string> png_from_render_answer(const HttpResponse& answer, std::string_view word) {
  auto fail = [](std::string text) -> Result<std::string> { return std::unexpected(Error{std::move(text)}); };
  if (answer.head.status < 200 || answer.head.status > 299)
    return fail(fmt::format("Native sd-server rejected {} with HTTP {}: {}", word, answer.head.status,
                            text::utf8_prefix_chars(answer.body, 800)));
  auto parsed = parse_json(answer.body);
  if (!parsed)
    return fail(fmt::format("Native sd-server returned invalid {} JSON: {}", word, parsed.error().message));
  const auto images = parsed->is_object() ? parsed->find("images") : parsed->end();
  if (images == parsed->end() || !images->is_array() || images->empty() || !images->front().is_string())
    return fail(fmt::format("Native sd-server {} returned no image data", word));
  auto bytes = decode_image_base64(images->front().get_ref<const std::string&>());
  if (!bytes) return fail("Native sd-server returned invalid base64 image data: " + bytes.error().message);
  if (bytes->size() < 8)
    return fail(
        fmt::format("Native sd-server {} returned only {} byte(s), not a PNG image", word, bytes->size()));
  if (bytes->substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8))
    return fail(fmt::format("Native sd-server {} returned data that is not a PNG image", word));
  if (auto header = checked_image_header(*bytes); !header)
    return fail(fmt::format("Native sd-server {} returned an image that was refused unread: ", word) +
                header.error().message);
  return bytes;
}

namespace {

// A maximum-quality SDXL render that asks for hi-res or upscaling gets the runtime's hi-res pass:
// its longest edge is taken to between 1280 and 1536 pixels, snapped to a multiple of 32, with a
// light denoise; a render already that large gets none.
void add_hires_pass(json& body, const ImagePlan& plan, const std::string& family, uint32_t render_w,
                    uint32_t render_h) {
  if (family != "native_sdxl" || plan.native.quality_tier != "max" ||
      !(plan.hires_enabled || plan.upscale_enabled))
    return;
  const uint32_t target = std::clamp(std::max(plan.native.width, plan.native.height), 1280u, 1536u);
  const uint32_t longest = std::max<uint32_t>(std::max(render_w, render_h), 1);
  if (longest >= target) return;
  const double factor = static_cast<double>(target) / longest;
  auto snap = [](double v) { return (static_cast<uint32_t>(std::lround(v)) + 16) & ~31u; };
  body.update({{"enable_hr", true},
               {"hr_resize_x", snap(render_w * factor)},
               {"hr_resize_y", snap(render_h * factor)},
               {"hr_steps", 8},
               {"denoising_strength", 0.2},
               {"hr_upscaler", "Latent (antialiased)"}});
}

}  // namespace

boost::asio::awaitable<NativeOutcome> run_native_render(server::AppState& state, const ImagePlan& plan,
                                                        std::string prompt, std::optional<NativeInit> init) {
  const std::string word = init ? "img2img" : "txt2img";
  MediaState& media = media_state(state);
  if (!state.http_client) co_return RuntimeUnavailable{};
  MediaClient client(*state.http_client, media.runtime.port());
  auto options = co_await server::run_blocking_work(
      state, [&client] { return client.get("/sdapi/v1/options", std::chrono::milliseconds(2000)); });
  std::optional<json> parsed_options;
  if (options && options->head.status >= 200 && options->head.status <= 299)
    if (auto parsed = parse_json(options->body)) parsed_options = std::move(*parsed);
  // Text to image needs the runtime's answer; image to image goes on without it, with no model
  // name (the render's own answer then tells what is wrong).
  if (!parsed_options && !init) co_return RuntimeUnavailable{};
  const std::string model = parsed_options ? loaded_model_name(*parsed_options) : std::string();
  const std::string family = native_image_family_for_model(model);
  const bool phone = plan.native.device_profile == "phone";
  const auto [render_w, render_h] =
      native_render_size(plan.native.width, plan.native.height, family, plan.native.quality_tier, phone);
  const NativeSamplingSettings settings = native_sampling_settings(plan.native, family, model);
  const int64_t seed = native_preset_seed(prompt, plan.native.seed, family);
  const uint64_t timeout = native_request_timeout_secs(plan.native, family);
  json body{{"width", render_w},
            {"height", render_h},
            {"steps", settings.steps},
            {"cfg_scale", settings.cfg},
            {"sampler_name", settings.sampler},
            {"scheduler", settings.scheduler},
            {"seed", seed},
            {"batch_size", 1},
            {"n_iter", 1},
            {"prompt", prompt},
            {"negative_prompt", plan.negative_prompt}};
  add_hires_pass(body, plan, family, render_w, render_h);

  // A regional inpaint renders only the padded box around its mask, at a size the model suits;
  // the answer is pasted back so that nothing outside the mask changes.
  std::optional<NativeInpaintPlan> inpaint;
  if (init) {
    // The lane holds the strength to its range itself, and a blank mask is plain image to image.
    init->strength = std::clamp(init->strength, 0.05, 1.0);
    if (init->mask_base64 && text::trim(*init->mask_base64).empty()) init->mask_base64.reset();
  }
  if (init && init->mask_base64) {
    auto prepared = co_await server::run_blocking_work(state, [&] {
      return prepare_native_inpaint(init->image_base64, *init->mask_base64, render_w, render_h);
    });
    if (!prepared) co_return prepared.error().message;
    inpaint = std::move(*prepared);
    body["width"] = inpaint->render_width;
    body["height"] = inpaint->render_height;
  }
  if (init) {
    // The reference (or its box) and its strength, and for a regional inpaint the box's mask.
    json images = json::array();
    images.push_back(inpaint ? inpaint->source_crop_base64 : init->image_base64);
    body["init_images"] = std::move(images);
    body["denoising_strength"] = init->strength;
    if (inpaint) {
      body["mask"] = inpaint->mask_crop_base64;
      body["inpainting_mask_invert"] = false;
    }
  }
  const uint64_t wait = native_slot_wait_secs(plan.native);
  auto permit = co_await media.native_slot.lock_for(std::chrono::seconds(wait));
  if (!permit)
    co_return fmt::format(
        "Native Stable Diffusion is already generating another image. I kept the default SD runtime "
        "single-lane to "
        "protect quality and prevent phone/server overload; try again in a moment. Waited {}s.",
        wait);
  const std::string path_of_api = "/sdapi/v1/" + word;
  auto answer = co_await server::run_blocking_work(state, [&client, &body, &path_of_api, timeout] {
    return client.post_json(path_of_api, body, std::chrono::seconds(timeout));
  });
  if (!answer) {
    if (answer.error().is_timeout()) co_return timeout_error(word, timeout);
    co_return "Native sd-server " + word + " request failed: " + answer.error().message;
  }
  auto png = png_from_render_answer(*answer, word);
  if (!png) co_return png.error().message;
  if (inpaint) {
    auto composited =
        co_await server::run_blocking_work(state, [&] { return composite_native_inpaint(*png, *inpaint); });
    if (!composited) co_return composited.error().message;
    png = std::move(*composited);
  }

  const MediaOutputPlace place =
      init && init->place ? *init->place : media_output_place(media_roots(state), kOwnerAccountId);
  auto folder = ensure_media_output_place(place);
  if (!folder) co_return folder.error().message;
  const std::string name = make_unique_file_name(plan.output_prefix, "png");
  const fs::path path = *folder / name;
  auto written = co_await server::run_blocking_work(state, [&] {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(png->data(), static_cast<std::streamsize>(png->size()));
    out.close();
    return !out.fail();
  });
  if (!written)
    co_return std::string("Could not write native image output: the file did not write to its end");
  // The finishing pass never fails the render: its error is logged and the unpolished file stays.
  // An inpaint is never polished: every pixel outside its mask must stay as it was.
  bool polish_replaced = false;
  if (!inpaint) {
    const LayeredEnv env = media_env(state);
    auto polished = co_await server::run_blocking_work(
        state, [&] { return polish_native_image(path, prompt, family, plan, env); });
    polish_replaced = std::holds_alternative<bool>(polished) && std::get<bool>(polished);
    if (const auto* reason = std::get_if<std::string>(&polished))
      log::err("native image polish skipped: " + *reason);
  }
  Clock& clock = *state.auth.clock;
  auto verified =
      co_await server::run_blocking_work(state, [&] { return verify_native_png_output(path, word, clock); });
  if (!verified) co_return verified.error().message;
  // The whole picture, as it now lies on disk, must decode before it is announced.
  auto decoded = co_await server::run_blocking_work(state, [&]() -> Result<ImageSize> {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decode_image_fully(bytes);
  });
  if (!decoded)
    co_return "Native sd-server " + word + " output is not a readable image: " + decoded.error().message;
  log::out(fmt::format("[Sivo] native sd-server {} saved: path={} size={} bytes model={}", word, path.string(),
                       *verified, model));
  json config{{"width", decoded->width},
              {"height", decoded->height},
              {"render_width", render_w},
              {"render_height", render_h},
              {"steps", settings.steps},
              {"cfg", settings.cfg},
              {"quality_tier", plan.native.quality_tier},
              {"device_profile", plan.native.device_profile},
              {"model_mode", plan.model_mode},
              {"native_model", model},
              {"native_model_family", family},
              {"seed", seed},
              {"sampler", settings.sampler},
              {"scheduler", settings.scheduler},
              {"workflow_profile", "native-sd-server-" + word},
              {"native_postprocess_polished", polish_replaced},
              {"file_size_bytes", *verified},
              {"pixel_detail_decoder", pixel_detail_decoder_report(plan.native.device_profile)}};
  if (init) {
    config["denoise"] = init->strength;
    config["native_inpaint"] = nullptr;
  } else {
    // Only a picture drawn from text reports the model's grade and the plan's own choices.
    config["native_model_grade"] = native_image_grade_for_family(family);
    config["native_quality_notice"] = native_quality_notice(family, prompt);
    config["prompt_preview"] = prompt_preview(prompt);
    config["native_resolution_snapped"] = plan.native_resolution_snapped;
    config["quality_features"] = plan.quality_features;
  }
  if (inpaint) {
    config["workflow_profile"] = "native-sd-server-regional-inpaint";
    config["render_width"] = inpaint->render_width;
    config["render_height"] = inpaint->render_height;
    config["native_inpaint"] = json{{"crop_x", inpaint->crop_x},
                                    {"crop_y", inpaint->crop_y},
                                    {"crop_width", inpaint->crop_width},
                                    {"crop_height", inpaint->crop_height},
                                    {"render_width", inpaint->render_width},
                                    {"render_height", inpaint->render_height},
                                    {"padding", inpaint->padding},
                                    {"pixel_space_composite", true},
                                    {"outside_mask_pixels_preserved_exactly", true}};
  }
  co_return json{{"status", "done"},
                 {"engine", "native_sd_server"},
                 {"path", path.string()},
                 {"filename", name},
                 {"url", place.url_prefix + name},
                 {"config", std::move(config)}};
}

boost::asio::awaitable<NativeOutcome> run_native_txt2img(server::AppState& state, const ImagePlan& plan,
                                                         std::string prompt) {
  co_return co_await run_native_render(state, plan, std::move(prompt), std::nullopt);
}

}  // namespace sivo::media
