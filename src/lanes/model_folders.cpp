#include "lanes/model_folders.h"

#include <unistd.h>

#include <algorithm>

#include "core/engine_cache.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;

void push_unique(std::vector<fs::path>& list, const fs::path& p) {
  const fs::path norm = p.lexically_normal();
  if (std::find(list.begin(), list.end(), norm) == list.end()) list.push_back(norm);
}

}  // namespace

FolderContext FolderContext::from_process(const fs::path& data_dir, const Env& env) {
  FolderContext c;
  c.data_dir = data_dir;
  if (auto h = env::non_blank(env, "HOME")) c.home = fs::path(*h);
  if (auto cache = env::non_blank(env, "SIVO_LLAMA_CACHE")) c.engine_cache = fs::path(*cache);
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) c.executable = exe;
  auto cwd = fs::current_path(ec);
  if (!ec) c.current_dir = cwd;
  if (auto root = env::non_blank(env, "SIVO_SOURCE_ROOT")) c.source_root = fs::path(*root);
  return c;
}

fs::path app_models_dir(const FolderContext& ctx) { return ctx.data_dir / "models"; }

std::optional<fs::path> engine_cache_of(const FolderContext& ctx) {
  if (ctx.engine_cache) return ctx.engine_cache;
  if (ctx.home) return engine_cache_dir(*ctx.home);
  return std::nullopt;
}

std::vector<fs::path> model_dir_candidates(const FolderContext& ctx) {
  std::vector<fs::path> out;
  push_unique(out, app_models_dir(ctx));
  // Linux has no roaming profile; the user's data folders stand in for it.
  if (ctx.home) {
    push_unique(out, *ctx.home / ".local" / "share" / kApplicationIdentifier / "models");
    push_unique(out, *ctx.home / ".local" / "share" / "sivora" / "models");
  }
  if (ctx.executable && ctx.executable->has_parent_path()) {
    const fs::path dir = ctx.executable->parent_path();
    push_unique(out, dir / "models");
    if (dir.has_parent_path()) push_unique(out, dir.parent_path() / kDesktopShellFolder / "models");
  }
  if (ctx.current_dir) {
    push_unique(out, *ctx.current_dir / "models");
    push_unique(out, *ctx.current_dir / "app" / kDesktopShellFolder / "models");
  }
  return out;
}

std::vector<fs::path> model_search_dirs(const FolderContext& ctx) {
  std::vector<fs::path> out;
  push_unique(out, app_models_dir(ctx));
  if (ctx.home) push_unique(out, *ctx.home / ".local" / "share" / "sivora" / "models");
  if (ctx.executable && ctx.executable->has_parent_path()) {
    const fs::path dir = ctx.executable->parent_path();
    push_unique(out, dir / "models");
    const fs::path parent = dir.has_parent_path() ? dir.parent_path() : dir;
    push_unique(out, parent / kDesktopShellFolder / "models");
  }
  return out;
}

}  // namespace sivo::lanes
