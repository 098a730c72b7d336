#include "media/image/image_upscale.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "core/text.h"
#include "core/user_folders.h"
#include "core/whole_file.h"
#include "media/image/image_server.h"
#include "media/image/image_server_files.h"
#include "media/image/media_state.h"
#include "media/ops/image_bytes.h"
#include "media/ops/inpaint.h"
#include "media/ops/media_files.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json error_answer(std::string text) { return json{{"error", std::move(text)}}; }

uint32_t scaled_side(uint32_t side, double scale) {
  const double v = std::round(static_cast<double>(side) * scale);
  return static_cast<uint32_t>(std::clamp(v, 1.0, static_cast<double>(std::numeric_limits<uint32_t>::max())));
}

uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const uint64_t size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// The engine the body asks for: the first of "method" and "mode" that is present decides; a value
// that is not a string means the default "quick".
bool wants_ai_engine(const json& body) {
  auto it = body.find("method");
  if (it == body.end()) it = body.find("mode");
  if (it == body.end() || !it->is_string()) return false;
  const std::string word = text::ascii_lower(text::trim(it->get<std::string>()));
  return word == "ai" || word == "neural" || word == "realesrgan";
}

struct UpscaleAsk {
  fs::path source;
  double scale = 2;
  MediaOutputPlace place;  // the asking account's
};

json sized_answer(json answer, const UpscaleAsk& ask, uint32_t source_width, uint32_t source_height,
                  const UpscaleTarget& target, const fs::path& output) {
  answer["path"] = output.string();
  answer["url"] = ask.place.url_prefix + output.filename().string();
  answer["requested_scale"] = ask.scale;
  answer["effective_scale"] = target.effective_scale;
  answer["source_width"] = source_width;
  answer["source_height"] = source_height;
  answer["width"] = target.width;
  answer["height"] = target.height;
  answer["file_size_bytes"] = size_or_zero(output);
  return answer;
}

boost::asio::awaitable<json> native_upscale(server::AppState& state, const UpscaleAsk& ask) {
  auto folder = co_await server::run_blocking_work(state, [&] { return ensure_media_output_place(ask.place); });
  if (!folder) co_return error_answer("could not create media output directory: " + folder.error().message);
  const fs::path output = *folder / make_unique_file_name("sivo_native_upscale", "png");
  auto made = co_await server::run_blocking_work(
      state, [&] { return run_native_upscale_worker(ask.source, output, ask.scale); });
  if (!made) co_return error_answer(made.error().message);
  const UpscaleTarget& t = made->target;
  json answer{{"ok", true}, {"engine", "native_lanczos_upscale"}};
  answer = sized_answer(std::move(answer), ask, made->source_width, made->source_height, t, output);
  answer["message"] = fmt::format("Native upscale complete: {}x{} to {}x{}", made->source_width,
                                  made->source_height, t.width, t.height);
  co_return answer;
}

// The AI road up to the server's output file; `model` is filled as soon as it is known.
boost::asio::awaitable<Result<json>> ai_upscale(server::AppState& state, const UpscaleAsk& ask) {
  const LayeredEnv env = media_env(state);
  const std::string preferred = ask.scale <= 2.5 ? "RealESRGAN_x2plus.pth" : "RealESRGAN_x4plus.pth";
  const std::optional<std::string> model = co_await server::run_blocking_work(
      state, [&] { return resolve_upscale_model(find_image_server_install_dir(env), preferred); });
  if (!model) co_return std::unexpected(Error{"No ComfyUI upscale model is installed"});
  const int native_scale = model->find("x2") != std::string::npos ? 2 : 4;
  auto header = co_await server::run_blocking_work(state, [&]() -> Result<ImageSize> {
    auto bytes = read_file_or_reason(ask.source);
    if (!bytes) return std::unexpected(Error{bytes.error()});
    return read_image_header(*bytes);
  });
  if (!header) co_return std::unexpected(Error{"could not inspect source image: " + header.error().message});
  const UpscaleTarget target = compute_upscale_target(header->width, header->height, ask.scale);
  if (!state.http_client) co_return std::unexpected(Error{"the node has no HTTP client"});
  const std::string base = image_server_base_url(env);
  std::string source_text = ask.source.string();
  auto uploaded = co_await upload_image_to_image_server(state, base, std::move(source_text));
  if (!uploaded) co_return std::unexpected(uploaded.error());
  json workflow{{"prompt", ai_upscale_workflow(*uploaded, *model, target)}};
  auto queued = co_await queue_image_workflow(state, base, std::move(workflow), std::chrono::seconds(60));
  if (!queued) co_return std::unexpected(queued.error());
  const auto id = queued->find("prompt_id");
  if (id == queued->end() || !id->is_string())
    co_return std::unexpected(Error{"AI upscale did not return a prompt id"});
  const std::string prompt_id = id->get<std::string>();
  auto produced = co_await wait_for_image_server_output(state, base, prompt_id, std::chrono::seconds(600));
  if (!produced) co_return std::unexpected(produced.error());
  auto copied = co_await server::run_blocking_work(state, [&]() -> Result<fs::path> {
    if (auto unsettled = wait_for_file_to_settle(*produced, std::chrono::milliseconds(250),
                                                 std::chrono::seconds(10), 2, *state.auth.clock))
      return std::unexpected(Error{*unsettled});
    auto folder = ensure_media_output_place(ask.place);
    if (!folder) return std::unexpected(Error{"could not create media output directory: " + folder.error().message});
    const fs::path output = *folder / make_unique_file_name("sivo_ai_upscale", "png");
    std::error_code ec;
    fs::copy_file(*produced, output, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(Error{"could not save AI upscale: " + ec.message()});
    return output;
  });
  if (!copied) co_return std::unexpected(copied.error());
  json answer{{"ok", true},
              {"status", "completed"},
              {"engine", fmt::format("realesrgan_x{}_local", native_scale)},
              {"model", *model},
              {"model_native_scale", native_scale}};
  answer = sized_answer(std::move(answer), ask, header->width, header->height, target, *copied);
  answer["prompt_id"] = prompt_id;
  answer["message"] = fmt::format("Local AI upscale complete: {}x{} to {}x{}", header->width, header->height,
                                  target.width, target.height);
  co_return answer;
}

}  // namespace

UpscaleTarget compute_upscale_target(uint32_t width, uint32_t height, double scale) {
  double s = std::isfinite(scale) ? std::clamp(scale, 1.0, 4.0) : 2.0;
  if (width == 0 || height == 0) return {width, height, 1};
  const uint32_t longer = std::max(width, height);
  const double cap = longer <= 4096 ? 4096.0 / longer : 1.0;
  s = std::min(s, cap);
  const double effective = std::max(s, 1.0);
  return {scaled_side(width, effective), scaled_side(height, effective), effective};
}

Result<NativeUpscale> run_native_upscale_worker(const fs::path& source, const fs::path& output, double scale) {
  auto bytes = read_file_or_reason(source);
  if (!bytes) return std::unexpected(Error{"could not decode source image: " + bytes.error()});
  auto picture = decode_rgba(*bytes);
  if (!picture) return std::unexpected(Error{"could not decode source image: " + picture.error().message});
  NativeUpscale out{picture->width, picture->height, compute_upscale_target(picture->width, picture->height, scale)};
  const RgbaImage resized = resize_lanczos3(*picture, out.target.width, out.target.height);
  auto png = encode_png(resized);
  if (!png) return std::unexpected(Error{"could not save native upscale: " + png.error().message});
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file.write(png->data(), static_cast<std::streamsize>(png->size()));
  file.close();
  if (!file) return std::unexpected(Error{"could not save native upscale: " + std::string(std::strerror(errno))});
  return out;
}

json ai_upscale_workflow(const std::string& uploaded_name, const std::string& model, const UpscaleTarget& target) {
  return json{
      {"1", {{"class_type", "LoadImage"}, {"inputs", {{"image", uploaded_name}}}}},
      {"2", {{"class_type", "UpscaleModelLoader"}, {"inputs", {{"model_name", model}}}}},
      {"3",
       {{"class_type", "ImageUpscaleWithModel"},
        {"inputs", {{"upscale_model", json::array({"2", 0})}, {"image", json::array({"1", 0})}}}}},
      {"4",
       {{"class_type", "ImageScale"},
        {"inputs",
         {{"image", json::array({"3", 0})},
          {"upscale_method", "lanczos"},
          {"width", target.width},
          {"height", target.height},
          {"crop", "disabled"}}}}},
      {"5",
       {{"class_type", "SaveImage"},
        {"inputs", {{"filename_prefix", "sivo_ai_upscale"}, {"images", json::array({"4", 0})}}}}},
  };
}

boost::asio::awaitable<json> run_image_upscale(server::AppState& state, const json& body, int64_t account) {
  const auto path = body.find("image_path");
  const std::string reference = path != body.end() && path->is_string() ? path->get<std::string>() : "";
  if (reference.empty()) co_return error_answer("image_path required");
  const MediaFolderRoots roots = media_roots(state);
  const auto source = co_await server::run_blocking_work(
      state, [&] { return resolve_account_media_file_path(reference, roots, account); });
  if (!source) co_return error_answer("image_path must reference an existing Sivo upload or media output");
  UpscaleAsk ask{*source, 2, media_output_place(roots, account)};
  if (auto s = body.find("scale"); s != body.end() && s->is_number()) ask.scale = s->get<double>();
  if (!wants_ai_engine(body)) co_return co_await native_upscale(state, ask);
  auto ai_failed = [&](std::string text) {
    return json{{"error", std::move(text)},
                {"engine", "realesrgan_local"},
                {"model_required", ask.scale > 2.5 ? "RealESRGAN_x4plus.pth" : "RealESRGAN_x2plus.pth"}};
  };
  if (!(ask.scale > 0) || !std::isfinite(ask.scale)) co_return ai_failed("scale must be a positive number");
  Result<json> made = co_await ai_upscale(state, ask);
  if (!made) co_return ai_failed(made.error().message);
  co_return *made;
}

}  // namespace sivo::media
