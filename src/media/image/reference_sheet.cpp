#include "media/image/reference_sheet.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "media/ops/media_files.h"
#include "media/ops/media_tool.h"

namespace sivo::media {
namespace {

using nlohmann::json;

constexpr size_t kSheetReferences = 4;

Error fail(std::string text) { return Error{std::move(text)}; }

}  // namespace

std::vector<std::string> collect_request_reference_images(const json& body) {
  std::vector<std::string> out;
  if (!body.is_object()) return out;
  // Each name once, trimmed: a caller that names one picture under two keys gets one reference,
  // not a contact sheet of the same picture twice. Lists inside lists are walked too.
  const auto take = [&out](const auto& self, const json& v) -> void {
    if (v.is_array()) {
      for (const json& item : v) self(self, item);
      return;
    }
    if (!v.is_string()) return;
    std::string name(text::trim(v.get_ref<const std::string&>()));
    if (!name.empty() && std::ranges::find(out, name) == out.end()) out.push_back(std::move(name));
  };
  for (const char* key :
       {"reference_images", "reference_image_paths", "image_paths", "init_images", "source_images"})
    if (auto it = body.find(key); it != body.end()) take(take, *it);
  for (const char* key : {"reference_image_path", "reference_image", "image_path", "seed_image",
                          "input_image", "init_image", "init_image_path", "source_image"})
    if (auto it = body.find(key); it != body.end()) take(take, *it);
  return out;
}

std::string contact_sheet_filter(size_t count) {
  std::string filter;
  for (size_t k = 0; k < count; ++k)
    filter += fmt::format(
        "[{0}:v]scale=512:512:force_original_aspect_ratio=decrease,pad=512:512:(ow-iw)/2:(oh-ih)/"
        "2:white[r{0}];",
        k);
  if (count == 2) return filter + "[r0][r1]hstack=inputs=2[out]";
  for (size_t k = 0; k < count; ++k) filter += fmt::format("[r{}]", k);
  const char* layout = count == 3 ? "0_0|512_0|0_512" : "0_0|512_0|0_512|512_512";
  return filter + fmt::format("xstack=inputs={}:layout={}:fill=white[out]", count, layout);
}

Result<std::optional<std::string>> prepare_job_reference(const std::vector<std::string>& references,
                                                         const MediaFolderRoots& roots, const Env& env,
                                                         int64_t account) {
  if (references.empty()) return std::optional<std::string>();
  if (references.size() == 1) return std::optional<std::string>(references.front());
  const size_t count = std::min(references.size(), kSheetReferences);
  std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
  for (size_t i = 0; i < count; ++i) {
    const auto path = resolve_account_media_file_path(references[i], roots, account);
    if (!path)
      return std::unexpected(fail("Reference image '" + std::string(text::trim(references[i])) +
                                  "' must be an existing file inside the Sivo media output/upload folder."));
    args.push_back("-i");
    args.push_back(path->string());
  }
  auto folder = ensure_media_output_place(media_output_place(roots, account));
  if (!folder)
    return std::unexpected(
        fail("Could not create multi-reference output directory: " + folder.error().message));
  const std::filesystem::path sheet = *folder / make_unique_file_name("sivo_multi_ref", "png");
  for (const char* a : {"-filter_complex"}) args.push_back(a);
  args.push_back(contact_sheet_filter(count));
  for (const char* a : {"-map", "[out]", "-frames:v", "1"}) args.push_back(a);
  args.push_back(sheet.string());
  auto run = run_command_with_timeout("ffmpeg", args, std::chrono::seconds(300), env);
  if (!run || !run->ok) {
    const std::string why =
        run ? (run->err.empty() ? std::string("ffmpeg reported failure") : run->err) : run.error().message;
    return std::unexpected(
        fail("ffmpeg multi-reference contact sheet failed: " + text::utf8_prefix_chars(why, 600)));
  }
  return std::optional<std::string>(sheet.string());
}

void annotate_reference_images(json& result, const std::vector<std::string>& references,
                               const std::optional<std::string>& effective) {
  if (!result.is_object()) return;
  result["reference_images_count"] = references.size();
  result["reference_images"] = references;
  if (effective) result["effective_reference_image"] = *effective;
  if (auto config = result.find("config"); config != result.end() && config->is_object()) {
    (*config)["reference_images_count"] = references.size();
    (*config)["multi_reference_contact_sheet"] = references.size() > 1;
    if (effective) (*config)["effective_reference_image"] = *effective;
  }
}

}  // namespace sivo::media
