#include "media/ops/account_media.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Longer texts are prose, never a path or a link of the media folders.
constexpr size_t kLongestReference = 4096;

Result<bool> scope_texts(json& value, const MediaFolderRoots& roots, int64_t account) {
  if (value.is_object() || value.is_array()) {
    bool named = false;
    for (json& item : value) {
      auto inner = scope_texts(item, roots, account);
      if (!inner) return inner;
      named = named || *inner;
    }
    return named;
  }
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > kLongestReference || text.find('\n') != std::string::npos) return false;
  // Some readers take a bare name for a file of the outputs or the uploads folder.
  std::vector<std::string> forms{text};
  if (text.find('/') == std::string::npos)
    for (std::string_view prefix : {kMediaOutputsUrlPrefix, kUploadsUrlPrefix}) forms.push_back(std::string(prefix) + text);
  for (const std::string& form : forms)
    if (auto own = resolve_account_media_file_path(form, roots, account)) {
      value = own->string();
      return true;
    }
  for (const std::string& form : forms)
    if (resolve_media_file_path(form, roots))
      return std::unexpected(Error{"Media reference '" + text +
                                   "' must be an existing file inside the Sivo media output/upload folder."});
  return false;
}

// The file `text` names when it lies directly in `folder` (both canonical).
std::optional<fs::path> directly_in(const json& text, const fs::path& folder) {
  if (!text.is_string()) return std::nullopt;
  std::error_code ec;
  const fs::path file = fs::canonical(fs::path(text.get<std::string>()), ec);
  if (ec || !fs::is_regular_file(file, ec) || file.parent_path() != folder) return std::nullopt;
  return file;
}

}  // namespace

Result<bool> scope_account_media_references(json& body, const MediaFolderRoots& roots, int64_t account) {
  if (account == kOwnerAccountId) return false;
  return scope_texts(body, roots, account);
}

Status keep_result_for_account(json& result, const MediaFolderRoots& roots, int64_t account) {
  if (account == kOwnerAccountId || !result.is_object()) return {};
  std::error_code ec;
  const fs::path shared = fs::canonical(media_outputs_dir(roots), ec);
  if (ec) return {};
  const auto path = result.find("path");
  if (path == result.end()) return {};
  const auto made = directly_in(*path, shared);
  if (!made) return {};
  const fs::path own = account_outputs_dir(roots, account);
  fs::create_directories(own, ec);
  if (ec) return std::unexpected(Error{"Could not create the account's media folder: " + ec.message()});
  const std::string name = made->filename().string();
  fs::rename(*made, own / name, ec);
  if (ec) return std::unexpected(Error{"Could not keep the result in the account's media folder: " + ec.message()});
  *path = (own / name).string();
  if (result.contains("filename")) result["filename"] = name;
  result["url"] = std::string(kAccountMediaUrlPrefix) + name;
  if (auto sheet = result.find("proof_sheet"); sheet != result.end())
    if (const auto proof = directly_in(*sheet, shared)) {
      fs::rename(*proof, own / proof->filename(), ec);
      if (!ec) *sheet = (own / proof->filename()).string();
    }
  return {};
}

}  // namespace sivo::media
