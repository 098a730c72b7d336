// The media outputs folder and the names of the files in it: which names are media names and
// what they are served as, fresh output names, the folder itself, and the digest that binds a job
// to the exact bytes it published.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/request_context.h"
#include "core/result.h"
#include "core/time.h"
#include "core/user_folders.h"

namespace sivo::media {

// A bare file name with a media extension (png, jpg, jpeg, webp, gif, mp4, mov, webm, mp3, mpeg,
// wav, ogg, m4a, aac, flac; ASCII case ignored; the whole name is the extension when it holds no
// "."): not empty, no "/", no "\" and no "..".
bool is_media_file_extension(std::string_view name);
// The content type a media file is served with; "application/octet-stream" for other names.
std::string media_content_type(std::string_view name);
// "video" for mp4, mov and webm; "image" for every other media name (audio included).
std::string media_listing_type(std::string_view name);

// ASCII letters lower-cased, digits kept, every other run of characters one "-", no "-" at
// either end.
std::string slugify_with_dashes(std::string_view text);
// "<prefix>_<uuid v4>.<extension>". The prefix is flattened to one path component first (runs of
// anything but ASCII letters, digits, "-" and "_" become "_"), so the file always lies directly in
// the outputs folder, where its "/media/outputs/<name>" URL finds it; an empty prefix is "media".
std::string make_unique_file_name(std::string_view prefix, std::string_view extension);

// The media outputs folder, created with its parents when missing.
Result<std::filesystem::path> ensure_media_output_dir(const MediaFolderRoots& roots);

// Where what a request makes is written, and the URL prefix that serves it: the owner's in the
// outputs folder ("/media/outputs/", open to anyone who has the name), another account's in its
// own outputs folder ("/media/account/", served to that account alone).
struct MediaOutputPlace {
  std::filesystem::path folder;
  std::string url_prefix;
};
MediaOutputPlace media_output_place(const MediaFolderRoots& roots, int64_t account);
// The place's folder, created with its parents when missing.
Result<std::filesystem::path> ensure_media_output_place(const MediaOutputPlace& place);
// The existing regular file `name` (a media name) in the account's outputs folder (the owner's:
// the shared one); none otherwise.
std::optional<std::filesystem::path> find_media_output(const MediaFolderRoots& roots, std::string_view name,
                                                       int64_t account = kOwnerAccountId);

// The lower-case hexadecimal SHA-256 of a file's bytes, read in pieces.
Result<std::string> hash_media_artifact_file(const std::filesystem::path& path);

// Waits until a file another process writes has stopped growing: polls its size every `interval`
// (at least 100 ms), the first poll at once, and ends when `stable_polls` polls in a row (at least
// one) saw the same size above zero, or when `limit` has passed (also success). A file whose
// metadata cannot be read ends the wait with "Could not inspect '<path>': <reason>".
std::optional<std::string> wait_for_file_to_settle(const std::filesystem::path& path,
                                                   std::chrono::milliseconds interval,
                                                   std::chrono::milliseconds limit, int stable_polls, Clock& clock);

// An image a request names as one of its inputs (`label` names it in messages): the file's bytes
// as standard base64 and its resolved path, from inside the media folders only; no reference gives
// none. A reference outside the folders, an unreadable file and an empty one are errors.
struct MediaImageInput {
  std::string base64;
  std::filesystem::path path;
};
Result<std::optional<MediaImageInput>> read_media_image_base64(std::string_view label,
                                                              const std::optional<std::string>& reference,
                                                              const MediaFolderRoots& roots);

}  // namespace sivo::media
