#include "media/ops/media_files.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <fstream>
#include <memory>

#include "core/base64.h"
#include "core/request_context.h"
#include "core/text.h"
#include "server/auth/crypto_kit.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;

struct ExtensionRow {
  std::string_view extension, content_type, listing;
};
constexpr std::array<ExtensionRow, 15> kExtensions{{
    {"png", "image/png", "image"},
    {"jpg", "image/jpeg", "image"},
    {"jpeg", "image/jpeg", "image"},
    {"webp", "image/webp", "image"},
    {"gif", "image/gif", "image"},
    {"mp4", "video/mp4", "video"},
    {"mov", "video/quicktime", "video"},
    {"webm", "video/webm", "video"},
    {"mp3", "audio/mpeg", "image"},
    {"mpeg", "audio/mpeg", "image"},
    {"wav", "audio/wav", "image"},
    {"ogg", "audio/ogg", "image"},
    {"m4a", "audio/mp4", "image"},
    {"aac", "audio/aac", "image"},
    {"flac", "audio/flac", "image"},
}};

const ExtensionRow* row_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string extension =
      text::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (const ExtensionRow& row : kExtensions)
    if (row.extension == extension) return &row;
  return nullptr;
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_media_file_extension(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos)
    return false;
  return row_of(name) != nullptr;
}

std::string media_content_type(std::string_view name) {
  const ExtensionRow* row = row_of(name);
  return row ? std::string(row->content_type) : "application/octet-stream";
}

std::string media_listing_type(std::string_view name) {
  const ExtensionRow* row = row_of(name);
  return row ? std::string(row->listing) : "image";
}

std::string slugify_with_dashes(std::string_view text) {
  std::string out;
  bool pending_dash = false;
  for (char c : text) {
    if (ascii_alnum(c)) {
      if (pending_dash && !out.empty()) out.push_back('-');
      pending_dash = false;
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      pending_dash = true;
    }
  }
  return out;
}

std::string make_unique_file_name(std::string_view prefix, std::string_view extension) {
  std::string flat;
  bool pending = false;
  for (char c : prefix) {
    if (ascii_alnum(c) || c == '-' || c == '_') {
      if (pending) flat.push_back('_');
      pending = false;
      flat.push_back(c);
    } else {
      pending = true;
    }
  }
  if (pending && !flat.empty()) flat.push_back('_');
  if (flat.empty()) flat = "media";
  // An extension given with its dot (".webm", "..webm") gets one dot all the same.
  while (extension.starts_with('.')) extension.remove_prefix(1);
  return flat + "_" + server::auth::uuid_v4() + "." + std::string(extension);
}

Result<fs::path> ensure_media_output_dir(const MediaFolderRoots& roots) {
  return ensure_media_output_place(media_output_place(roots, kOwnerAccountId));
}

MediaOutputPlace media_output_place(const MediaFolderRoots& roots, int64_t account) {
  if (account == kOwnerAccountId) return {media_outputs_dir(roots), std::string(kMediaOutputsUrlPrefix)};
  return {account_outputs_dir(roots, account), std::string(kAccountMediaUrlPrefix)};
}

Result<fs::path> ensure_media_output_place(const MediaOutputPlace& place) {
  std::error_code ec;
  fs::create_directories(place.folder, ec);
  if (ec || !fs::is_directory(place.folder, ec))
    return std::unexpected(Error{"Could not create media output directory: " +
                                 (ec ? ec.message() : std::string("not a folder"))});
  return place.folder;
}

std::optional<fs::path> find_media_output(const MediaFolderRoots& roots, std::string_view name, int64_t account) {
  if (!is_media_file_extension(name)) return std::nullopt;
  const fs::path path = account_outputs_dir(roots, account) / std::string(name);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

Result<std::string> hash_media_artifact_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(
        Error{"Could not open exact media artifact for hashing: " + std::error_code(errno, std::generic_category()).message()});
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(Error{"Could not hash exact media artifact"});
  std::array<char, 64 * 1024> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    const auto got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got)) != 1)
      return std::unexpected(Error{"Could not hash exact media artifact"});
  }
  if (in.bad())
    return std::unexpected(
        Error{"Could not hash exact media artifact: " + std::error_code(errno, std::generic_category()).message()});
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1)
    return std::unexpected(Error{"Could not hash exact media artifact"});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

std::optional<std::string> wait_for_file_to_settle(const fs::path& path, std::chrono::milliseconds interval,
                                                   std::chrono::milliseconds limit, int stable_polls, Clock& clock) {
  const auto deadline = clock.steady_now() + limit;
  const auto pause = std::max(interval, std::chrono::milliseconds(100));
  const int needed = std::max(stable_polls, 1);
  std::optional<uintmax_t> previous;
  int stable = 0;
  while (true) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return "Could not inspect '" + path.string() + "': " + ec.message();
    stable = size > 0 && previous == size ? stable + 1 : 0;
    if (stable >= needed) return std::nullopt;
    if (clock.steady_now() >= deadline) return std::nullopt;
    previous = size;
    clock.sleep_for(pause);
  }
}

Result<std::optional<MediaImageInput>> read_media_image_base64(std::string_view label,
                                                              const std::optional<std::string>& reference,
                                                              const MediaFolderRoots& roots) {
  if (!reference) return std::optional<MediaImageInput>();
  const auto path = resolve_media_file_path(*reference, roots);
  if (!path)
    return std::unexpected(
        Error{std::string(label) + " must be an existing image inside the Sivo media uploads or outputs folder"});
  std::ifstream in(*path, std::ios::binary);
  if (!in.is_open())
    return std::unexpected(
        Error{std::string("Could not read ") + std::string(label) + " '" + path->string() + "': " + std::strerror(errno)});
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::unexpected(Error{std::string(label) + " '" + path->string() + "' is empty"});
  return std::optional<MediaImageInput>(MediaImageInput{base64_encode(bytes), *path});
}

}  // namespace sivo::media
