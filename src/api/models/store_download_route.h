// POST /api/models/store/download and POST /api/models/store/download/cancel: the owner installs
// one GGUF file of a hub repository into the models folder, answered with newline-delimited
// progress lines from a download task of the node's runner, and stops it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/models/models_deps.h"
#include "http/message.h"

namespace sivo::api::models {

// One GGUF file of a repository's file list.
struct HubFileEntry {
  std::string name;
  uint64_t size = 0;   // 0: unknown
  std::string sha256;  // from the LFS record; empty when not listed
  // The size the entry states: the first of `size`, `blobSize`, `lfs` it carries decides, 0 when
  // that one is not unsigned (a null `size` states no size, whatever `lfs` holds).
  uint64_t stated_size = 0;
};

// The GGUF entries of a repository document's `siblings`, in the hub's order: every `rfilename`
// ending in ".gguf" (letter case aside) with no ".." anywhere in it, sized by the first unsigned
// `size`, `blobSize` or `lfs.size` (0 when none). The one filter of the store: its detail card and
// its downloads both list these.
std::vector<HubFileEntry> hub_gguf_entries(const nlohmann::json& document);

// What a download request comes to.
struct DownloadPlan {
  enum class Kind { download, already_installed, refused } kind = Kind::refused;
  std::string remote_name;
  uint64_t expected_size = 0;
  std::string expected_sha256;
  std::string local_name;
  uint64_t installed_bytes = 0;
  std::string message;
};

// Chooses the file (the rules of the store: a named file, else the first of the preferred
// quantisations, else the largest whole file). `list` is none when the file list could not be
// read. `installed_size` gives the length of an existing regular target file (0: none), and
// `free_bytes` the models drive's free space when known.
DownloadPlan plan_store_download(const std::string& repository, const std::string& requested,
                                 const std::string& filename,
                                 const std::optional<std::vector<HubFileEntry>>& list,
                                 const std::string& hub_host,
                                 const std::function<uint64_t(const std::string& local_name)>& installed_size,
                                 std::optional<uint64_t> free_bytes);

// Every segment (split at "/" and "\") a plain name: no "..", no leading separator, no leading
// "." segment, no drive or share prefix. Empty and inner "." segments pass; an empty name passes.
bool is_safe_relative_path(std::string_view name);

// Percent-encodes each segment of a path on the hub, keeping the "/" between segments.
std::string encode_hub_path(std::string_view path);

// A repository id as the hub names them: owner "/" name, each of letters, digits, "-", "_" and
// "." (not starting with "." or "-"), 96 characters at most.
bool is_hub_repository_id(std::string_view id);

boost::asio::awaitable<http::Response> post_store_download(http::Request& request, const ModelsDeps& deps);
boost::asio::awaitable<http::Response> post_store_download_cancel(http::Request& request,
                                                                  const ModelsDeps& deps);

}  // namespace sivo::api::models
