#include "lanes/model_files.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "core/text.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint32_t> to_u32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<uint64_t>(n);
}

}  // namespace

bool is_regular_executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

fs::path llama_server_binary(const FolderContext& ctx, const Env& env) {
  // Only a regular executable file counts: a folder, a device or a file we may not run under the
  // override would make every launch fail with a spawn error instead of falling back.
  if (auto bin = env::non_blank(env, "SIVO_LLAMA_SERVER_BIN"); bin && is_regular_executable(*bin))
    return fs::path(*bin);
  const std::string packaged = "llama-server-x86_64-unknown-linux-gnu";
  std::vector<fs::path> candidates;
  if (ctx.executable) {
    const fs::path dir = ctx.executable->has_parent_path() ? ctx.executable->parent_path() : *ctx.executable;
    for (const char* name : {"llama-server", packaged.c_str()}) {
      candidates.push_back(dir / name);
      candidates.push_back(dir / "binaries" / name);
    }
  }
  if (auto cache = engine_cache_of(ctx)) candidates.push_back(*cache / "bin" / "llama-server");
  for (const auto& c : candidates)
    if (is_regular_executable(c)) return c;
  return candidates.empty() ? fs::path("binaries") / packaged : candidates.front();
}

std::optional<SplitGgufName> parse_split_gguf_name(std::string_view name) {
  if (name.size() < 5 || !text::ascii_lower(name.substr(name.size() - 5)).ends_with(".gguf"))
    return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 5);
  const size_t of = stem.rfind("-of-");
  if (of == std::string_view::npos) return std::nullopt;
  const std::string_view total_text = stem.substr(of + 4);
  if (!all_digits(total_text)) return std::nullopt;
  const std::string_view head = stem.substr(0, of);
  const size_t dash = head.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view index_text = head.substr(dash + 1);
  const std::string_view prefix = head.substr(0, dash);
  if (prefix.empty() || !all_digits(index_text)) return std::nullopt;
  auto index = to_u32(index_text);
  auto total = to_u32(total_text);
  if (!index || !total || *index < 1 || *index > *total || *total < 2) return std::nullopt;
  return SplitGgufName{std::string(prefix), index_text.size(), total_text.size(), *index, *total};
}

bool is_primary_model_file(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!text::is_valid_utf8(name)) return true;
  auto split = parse_split_gguf_name(name);
  return !split || split->index == 1;
}

std::vector<fs::path> split_model_parts(const fs::path& path) {
  auto split = parse_split_gguf_name(path.filename().string());
  if (!split) return {path};
  std::vector<fs::path> out;
  for (uint32_t i = 1; i <= split->total; ++i)
    out.push_back(path.parent_path() / fmt::format("{}-{:0{}}-of-{:0{}}.gguf", split->prefix, i,
                                                   split->index_width, split->total, split->total_width));
  return out;
}

uint64_t model_file_bytes(const fs::path& path) {
  uint64_t sum = 0;
  for (const auto& p : split_model_parts(path)) sum += file_size_or_zero(p);
  return std::max(sum, file_size_or_zero(path));
}

uint64_t model_weights_mb(const fs::path& path) {
  const uint64_t bytes = model_file_bytes(path);
  const uint64_t padded = bytes > UINT64_MAX - 1048575 ? UINT64_MAX : bytes + 1048575;
  return padded / 1048576;
}

std::optional<fs::path> resolve_model_path(const FolderContext& ctx, std::string_view text_in) {
  const std::string text(text::trim(text_in));
  if (text.empty()) return std::nullopt;
  if (path_exists(text)) return fs::path(text);
  const std::string wanted = text::ascii_lower(fs::path(text).filename().string());
  for (const auto& dir : model_search_dirs(ctx)) {
    // Only a plain name is looked up inside the folders: a name with ".." or a separator could
    // otherwise reach outside them.
    if (text.find('/') == std::string::npos && text != ".." && path_exists(dir / text)) return dir / text;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (text::ascii_lower(it->path().filename().string()) == wanted) return it->path();
  }
  return std::nullopt;
}

}  // namespace sivo::lanes
