// Finding the engine executable and model files: the llama-server path, a model name resolved to
// a file, split GGUF names ("prefix-00001-of-00003.gguf") and their parts, and a model's size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_cache.h"
#include "core/env.h"
#include "lanes/model_folders.h"

namespace sivo::lanes {

// True for a regular file we may execute (symlinks followed).
bool is_regular_executable(const std::filesystem::path& path);

// SIVO_LLAMA_SERVER_BIN when it names a regular executable file; else "llama-server" (or the packaged
// name with the target triple) beside the running program or in its binaries folders; else the
// build in ~/.cache/sivora; else the last candidate (beside the program), which callers check.
std::filesystem::path llama_server_binary(const FolderContext& ctx, const Env& env = ProcessEnv::instance());

struct SplitGgufName {
  std::string prefix;
  size_t index_width = 0;
  size_t total_width = 0;
  uint32_t index = 0;
  uint32_t total = 0;
};
std::optional<SplitGgufName> parse_split_gguf_name(std::string_view file_name);
// False only for parts 2 and later of a split model.
bool is_primary_model_file(const std::filesystem::path& path);
// The paths of every part of a split model (the path alone for a single file).
std::vector<std::filesystem::path> split_model_parts(const std::filesystem::path& path);
uint64_t model_file_bytes(const std::filesystem::path& path);
uint64_t model_weights_mb(const std::filesystem::path& path);

// An existing path as given; else <folder>/<text> in the search folders; else a folder entry whose
// name equals the text's file name ignoring case.
std::optional<std::filesystem::path> resolve_model_path(const FolderContext& ctx, std::string_view text);

}  // namespace sivo::lanes
