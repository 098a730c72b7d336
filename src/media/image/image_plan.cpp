#include "media/image/image_plan.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"

namespace sivo::media {
namespace {

using nlohmann::json;

std::optional<double> number_at(const json& body, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto it = body.find(key); it != body.end() && it->is_number()) return it->get<double>();
  return std::nullopt;
}
std::optional<std::string> text_at(const json& body, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto it = body.find(key); it != body.end() && it->is_string())
      return std::string(text::trim(it->get<std::string>()));
  return std::nullopt;
}
uint32_t dimension(double v) { return static_cast<uint32_t>(std::clamp(std::round(v), 64.0, 4096.0)); }

}  // namespace

ImagePlan resolve_image_plan(const json& body, std::string_view prefix) {
  ImagePlan plan;
  plan.output_prefix = std::string(prefix);
  plan.native.width = plan.native.height = 1024;
  plan.native.sampler = "euler";
  plan.native.scheduler = "discrete";
  if (!body.is_object()) return plan;
  if (auto w = number_at(body, {"width"})) plan.native.width = dimension(*w);
  if (auto h = number_at(body, {"height"})) plan.native.height = dimension(*h);
  if (auto s = number_at(body, {"steps"}))
    plan.native.steps = static_cast<uint32_t>(std::clamp(*s, 0.0, 150.0));
  if (auto c = number_at(body, {"cfg", "cfg_scale", "guidance"})) plan.native.cfg = std::clamp(*c, 0.0, 30.0);
  if (auto s = number_at(body, {"seed"}); s && *s >= 0) plan.native.seed = static_cast<int64_t>(*s);
  if (auto t = text_at(body, {"sampler", "sampler_name"})) plan.native.sampler = *t;
  if (auto t = text_at(body, {"scheduler"})) plan.native.scheduler = *t;
  if (auto t = text_at(body, {"quality_tier", "quality"}); t && !t->empty())
    plan.native.quality_tier = text::ascii_lower(*t);
  if (auto t = text_at(body, {"device_profile"}); t && !t->empty())
    plan.native.device_profile = text::ascii_lower(*t);
  if (auto t = text_at(body, {"negative_prompt"})) plan.negative_prompt = *t;
  if (auto t = text_at(body, {"model_mode"}); t && !t->empty()) plan.model_mode = *t;
  if (auto d = number_at(body, {"denoise", "strength", "denoise_strength", "reference_strength"}))
    plan.denoise_strength = std::clamp(*d, 0.05, 1.0);
  plan.upscale_enabled = body.value("upscale", false) == true;
  plan.hires_enabled = body.value("hires", false) == true;
  const std::string family =
      text::ascii_lower(text_at(body, {"model_family", "image_family", "workflow"}).value_or(""));
  plan.flux = family == "flux";
  plan.qwen_image = family == "qwen_image" || family == "qwen-image";
  plan.qwen_image_edit = family == "qwen_image_edit" || family == "qwen-image-edit";
  return plan;
}

ImagePlan chat_tool_image_plan() {
  ImagePlan plan;
  plan.output_prefix = "chat";
  plan.native.quality_tier = "balanced";
  plan.native.device_profile = "desktop";
  plan.native.sampler = "dpmpp_2m";
  plan.native.scheduler = "karras";
  plan.native.cfg = 5.0;
  plan.native.width = plan.native.height = 768;
  plan.native.steps = 24;
  return plan;
}

std::optional<std::string> first_request_reference_image(const json& body) {
  if (!body.is_object()) return std::nullopt;
  for (const char* key :
       {"reference_images", "reference_image_paths", "image_paths", "source_images", "init_images"}) {
    const auto it = body.find(key);
    if (it == body.end()) continue;
    if (it->is_string() && !text::trim(it->get<std::string>()).empty()) return it->get<std::string>();
    if (it->is_array())
      for (const json& item : *it)
        if (item.is_string() && !text::trim(item.get<std::string>()).empty()) return item.get<std::string>();
  }
  return std::nullopt;
}

bool native_only_requested(const json& body) {
  if (!body.is_object()) return true;
  const auto it = body.find("native_only");
  return !(it != body.end() && it->is_boolean() && !it->get<bool>());
}

}  // namespace sivo::media
