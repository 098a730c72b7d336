#include "api/accounts/account_removal_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "api/accounts/request_body.h"
#include "api/common/route_deps.h"
#include "core/log.h"
#include "db/stores/account_removal.h"
#include "server/auth/local_key.h"
#include "server/auth/security_events.h"
#include "server/auth/token_checks.h"
#include "core/user_folders.h"
#include "server/blocking_work.h"

namespace sivo::api::accounts {
namespace auth = server::auth;
namespace {

namespace fs = std::filesystem;

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// The files this device keeps for the account: the key-value slot file of each of its
// conversations, its run notes ("{user id}-{task}.jsonl" in the run-notes folder) and the upload
// files its rows name, each looked up only inside that account's own media folders.
struct AccountFiles {
  std::vector<fs::path> slots, notes, uploads;
  size_t references_found = 0;  // upload references with at least one file
};

AccountFiles account_files(const db::AccountRemovalPlan& plan, const Env& env) {
  AccountFiles out;
  const fs::path data = app_local_data_dir(env);
  for (const int64_t cid : plan.conversation_ids)
    if (const fs::path slot = data / "kv-slots" / fmt::format("cid_{}.slot", cid); is_plain_file(slot))
      out.slots.push_back(slot);
  std::error_code ec;
  for (fs::directory_iterator it(data / "operator-runs", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".jsonl") || !is_plain_file(it->path())) continue;
    if (std::ranges::any_of(plan.user_ids,
                            [&](int64_t uid) { return name.starts_with(std::to_string(uid) + "-"); }))
      out.notes.push_back(it->path());
  }
  const MediaFolderRoots roots = media_folder_roots(env);
  for (const std::string& ref : plan.upload_refs) {
    bool found = false;
    for (const int64_t uid : plan.user_ids) {
      const auto file = resolve_account_media_file_path(std::string(kUploadsUrlPrefix) + ref, roots, uid);
      if (!file || !is_plain_file(*file)) continue;
      found = true;
      if (std::ranges::find(out.uploads, *file) == out.uploads.end()) out.uploads.push_back(*file);
    }
    out.references_found += found ? 1 : 0;
  }
  return out;
}

size_t remove_files(const AccountFiles& files) {
  size_t removed = 0;
  for (const std::vector<fs::path>* list : {&files.slots, &files.notes, &files.uploads})
    for (const fs::path& path : *list) {
      std::error_code ec;
      if (fs::remove(path, ec)) ++removed;
    }
  return removed;
}

http::Response delete_from_device(http::Request& request, const AccountsDeps& deps) {
  auto target = auth::bearer_token_user(deps.keys(), request.headers);
  if (!target && auth::is_local_owner_request(request, deps.local_key))
    target = auth::request_user_name(deps.keys(), request);
  if (!target) return auth::auth_required_response();
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const bool confirm = body->is_object() && body->value("confirm", nlohmann::json()) == true;
  const bool dry_run = !confirm || (body->is_object() && body->value("dry_run", nlohmann::json()) == true);

  auto plan = db::plan_account_removal(*deps.database, *target);
  if (!plan) return json_response(400, {{"error", plan.error().message}, {"ok", false}});
  const AccountFiles files = account_files(*plan, *deps.auth.env);
  nlohmann::json answer = db::plan_answer(*plan);
  answer["counts"]["kv_slots"] = files.slots.size();
  answer["counts"]["run_notes"] = files.notes.size();
  answer["counts"]["uploads"] = files.references_found;
  answer["ok"] = true;
  answer["dry_run"] = dry_run;
  if (dry_run) return json_response(200, answer);

  const int64_t now = deps.auth.now_seconds();
  if (auto removed = db::remove_account_rows(*deps.database, *plan, now); !removed) {
    log::err("[Auth] removing " + plan->username + " from this device failed: " + removed.error().message);
    return json_response(500, {{"error", removed.error().message}, {"ok", false}});
  }
  auth::record_security_event(*deps.database, "account_deleted_from_device",
                              "account " + *target + " removed from this device", now);
  answer["deleted"] = true;
  // Only after the rows are gone: a failed removal leaves every file in place.
  answer["files_removed"] = remove_files(files);
  return json_response(200, answer);
}

boost::asio::awaitable<http::Response> post_delete_from_device(http::Request& request,
                                                               const AccountsDeps& deps) {
  auto work = [&] { return delete_from_device(request, deps); };
  auto running = server::run_blocking_work(deps.blocking_pool, std::move(work));
  co_return co_await std::move(running);
}

}  // namespace

server::RouteTable account_removal_routes(const std::shared_ptr<const AccountsDeps>& deps) {
  return {{.method = "POST",
           .path = "/api/account/delete-from-device",
           .handler = common::with_deps(deps, post_delete_from_device)}};
}

}  // namespace sivo::api::accounts
