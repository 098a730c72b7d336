#include "operator/run/account_run_folders.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/user_folders.h"
#include "core/workspace_roots.h"
#include "operator/run/dispatch.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

// Characters a word loses at both ends before it is read as a place.
constexpr std::string_view kWordEnds = "\"'`()[]{}<>,;:!?";

std::string_view trim_word_ends(std::string_view word) {
  while (!word.empty() && kWordEnds.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && (kWordEnds.find(word.back()) != std::string_view::npos || word.back() == '.'))
    word.remove_suffix(1);
  return word;
}

std::string refusal(std::string_view what) {
  return fmt::format(
      "This account's runs work only in its own folders; {}. Name a folder inside them or none (the run "
      "then gets a fresh folder of its own).",
      what);
}

}  // namespace

std::vector<std::string> request_places_outside(std::string_view request, const std::vector<fs::path>& roots,
                                                const fs::path& home) {
  std::vector<std::string> outside;
  for (const std::string_view raw : text::split_whitespace(request)) {
    const std::string_view word = trim_word_ends(raw);
    std::string place;
    if (word.size() > 1 && word.front() == '/' && word[1] != '/') {
      place = std::string(word);
    } else if (word == "~" || word.starts_with("~/")) {
      if (home.empty()) {
        outside.emplace_back(word);
        continue;
      }
      place = (home / std::string(word.substr(word.size() > 1 ? 2 : 1))).string();
    } else if (word.starts_with('~')) {
      outside.emplace_back(word);  // another user's home folder
      continue;
    } else {
      continue;
    }
    if (!resolve_inside_roots(place, roots)) outside.emplace_back(word);
  }
  return outside;
}

Status confine_account_run(int64_t account, std::string_view core_request,
                           const Env& env, const fs::path& data_dir, const fs::path& parent_folder,
                           OperatorRunRequest& request) {
  if (data_dir.empty()) return fail(refusal("this node keeps no folder for them"));
  if (Result<fs::path> temp = ensure_private_temp_root(data_dir); !temp)
    return fail(refusal("their folder cannot be made: " + temp.error().message));
  const AccountFolders folders = account_folders(account, env, data_dir);
  for (const fs::path& folder : {folders.projects, folders.runs}) {
    if (Status made = create_private_folders(folder); !made)
      return fail(refusal(folder.string() + " cannot be made: " + made.error().message));
  }
  std::vector<fs::path> roots{folders.projects, folders.runs};
  if (!parent_folder.empty()) roots.push_back(parent_folder);

  auto settle = [&roots](std::optional<std::string>& named, std::string_view what) -> Status {
    if (!named || text::trim(*named).empty()) {
      named.reset();
      return {};
    }
    Result<fs::path> inside = resolve_inside_roots(*named, roots);
    if (!inside) return fail(refusal(fmt::format("the {} {} is not one of them", what, text::trim(*named))));
    named = inside->string();
    return {};
  };
  if (Status ok = settle(request.project_dir, "folder"); !ok) return ok;
  if (Status ok = settle(request.worktree_path, "worktree"); !ok) return ok;

  const std::vector<std::string> outside =
      request_places_outside(core_request, roots, home_dir(env).value_or(fs::path()));
  if (!outside.empty())
    return fail(refusal("the request names " + outside.front() + ", which is not one of them"));

  if (!request.project_dir) {
    Result<fs::path> fresh = reserve_artifact_dir(folders.runs, core_request);
    if (!fresh) return fail(refusal("no fresh folder could be made: " + fresh.error().message));
    request.project_dir = fresh->string();
  }
  log::out(
      fmt::format("[Operator] account {} run works in its own folder {}", account, *request.project_dir));
  return {};
}

}  // namespace sivo::operator_
