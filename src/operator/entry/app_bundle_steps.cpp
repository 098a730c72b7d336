#include "operator/entry/app_bundle_steps.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "core/log.h"
#include "operator/builder/bundles/app_bundles.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

boost::asio::awaitable<std::optional<AppBundleDone>> try_app_bundles(
    const NodeReach& node, const Env& env, AppBundleWanted wanted, std::string task,
    std::vector<std::string> paths, std::function<void(std::string)> thinking) {
  using BundleWriter = bundles::BundleOutcome (*)(std::string_view, const std::vector<std::string>&,
                                                  std::vector<std::string>&);
  struct BundleStep {
    bool wanted;
    const char* thinking;
    BundleWriter write;
    const char* label;
    const char* failure;
  };
  const BundleStep steps[] = {
      {wanted.notes, "Fast path: building small full-stack notes app", bundles::write_notes_app_bundle,
       "static_notes_app_bundle", "Notes app"},
      {wanted.timer, "Fast path: building small full-stack timer app", bundles::write_timer_app_bundle,
       "static_timer_app_bundle", "Timer app"},
      {wanted.contact, "Fast path: building small full-stack contact site", bundles::write_contact_site_bundle,
       "static_contact_site_bundle", "Contact site"},
      {wanted.fastapi, "Fast path: building small FastAPI app", bundles::write_fastapi_app_bundle,
       "static_fastapi_app_bundle", "FastAPI app"},
  };
  std::vector<std::string> written;
  for (const BundleStep& step : steps) {
    if (!step.wanted) continue;
    thinking(step.thinking);
    auto writing = [write = step.write, &task, &paths, changed = written, &env]() mutable {
      bundles::BundleOutcome outcome = write(task, paths, changed);
      // The written scripts are what node will run: a bundle whose JavaScript does not parse is a
      // failure, not a success.
      if (outcome.ok) {
        const bundles::ScriptCheck checked = bundles::check_bundle_scripts(changed, env);
        if (checked.failure) outcome = {false, *checked.failure};
        if (checked.note) log::out("[Operator] app bundle scripts " + *checked.note);
      }
      return std::pair(std::move(outcome), std::move(changed));
    };
    auto running = run_blocking_work(node, std::move(writing));
    auto [outcome, changed] = co_await std::move(running);
    written = std::move(changed);
    if (outcome.ok) co_return AppBundleDone{step.label, std::move(outcome.message), std::move(written)};
    log::out(fmt::format("[Operator] {} fast path fallback failed: {}", step.failure, outcome.message));
  }
  co_return std::nullopt;
}

}  // namespace sivo::operator_
