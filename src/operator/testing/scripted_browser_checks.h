// A scripted stand-in for the builds' browser checks (operator/builder/artifact_build.h), for tests:
// one handler per check the test sets; the set has exactly the checks with a handler, and a check
// it lacks gives the plain set's answer.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/builder/artifact_build.h"

namespace sivo::operator_::testing {

struct ScriptedBrowserChecks final : builder::BrowserChecks {
  using Path = std::filesystem::path;
  using Cancel = std::shared_ptr<CancelToken>;
  template <typename T>
  using Answer = boost::asio::awaitable<T>;

  std::function<Answer<kernel::PageCheckVerdict>(Path, std::string, std::string)> page;
  std::function<Answer<builder::CheckResult>(Path, bool, bool, std::string, std::string, Cancel)> render_page;
  std::function<Answer<builder::CheckResult>(Path, Cancel)> play;
  std::function<std::optional<nlohmann::json>(Path)> played;
  std::function<Answer<builder::CheckResult>(Path, bool, Cancel)> behave;
  std::function<Answer<kernel::ShipPageLook>(Path, Cancel)> look_at;
  std::function<void(std::string, std::string_view, Path, bool)> finalize;

  bool has(builder::WebCheck check) const override {
    switch (check) {
      case builder::WebCheck::page_check:
        return static_cast<bool>(page);
      case builder::WebCheck::render:
        return static_cast<bool>(render_page);
      case builder::WebCheck::gameplay:
        return static_cast<bool>(play);
      case builder::WebCheck::gameplay_record:
        return static_cast<bool>(played);
      case builder::WebCheck::behavior:
        return static_cast<bool>(behave);
      case builder::WebCheck::look:
        return static_cast<bool>(look_at);
      case builder::WebCheck::record_finalize:
        return static_cast<bool>(finalize);
      default:
        return false;
    }
  }
  Answer<kernel::PageCheckVerdict> page_check(Path p, std::string request,
                                              std::string run_id) const override {
    if (!page) return BrowserChecks::page_check(std::move(p), std::move(request), std::move(run_id));
    return page(std::move(p), std::move(request), std::move(run_id));
  }
  Answer<builder::CheckResult> render(Path p, bool expect_canvas, bool request_gate, std::string request,
                                    std::string run_id, Cancel cancel) const override {
    if (!render_page)
      return BrowserChecks::render(std::move(p), expect_canvas, request_gate, std::move(request),
                                   std::move(run_id), std::move(cancel));
    return render_page(std::move(p), expect_canvas, request_gate, std::move(request), std::move(run_id),
                       std::move(cancel));
  }
  Answer<builder::CheckResult> gameplay(Path p, Cancel cancel) const override {
    if (!play) return BrowserChecks::gameplay(std::move(p), std::move(cancel));
    return play(std::move(p), std::move(cancel));
  }
  std::optional<nlohmann::json> gameplay_record(Path p) const override {
    return played ? played(std::move(p)) : std::nullopt;
  }
  Answer<builder::CheckResult> behavior(Path p, bool is_game, Cancel cancel) const override {
    if (!behave) return BrowserChecks::behavior(std::move(p), is_game, std::move(cancel));
    return behave(std::move(p), is_game, std::move(cancel));
  }
  Answer<kernel::ShipPageLook> look(Path p, Cancel cancel) const override {
    if (!look_at) return BrowserChecks::look(std::move(p), std::move(cancel));
    return look_at(std::move(p), std::move(cancel));
  }
  void record_finalize(std::string run_id, std::string_view kind, Path p, bool ran) const override {
    if (finalize) finalize(std::move(run_id), kind, std::move(p), ran);
  }
};

// The set with only the kernel's page check at completion.
inline std::shared_ptr<const builder::BrowserChecks> page_check_only(
    std::function<boost::asio::awaitable<kernel::PageCheckVerdict>(std::filesystem::path, std::string,
                                                                   std::string)>
        check) {
  auto checks = std::make_shared<ScriptedBrowserChecks>();
  checks->page = std::move(check);
  return checks;
}

// A check that gives its script's answers in order (the last one again once the script has run
// out) and counts its runs, whatever the check's arguments: a behaviour check, a play check.
struct ScriptedCheckAnswers {
  std::vector<builder::CheckResult> answers;
  size_t runs = 0;
  // The check as any of the checks' callable types; the arguments are taken by value and unused.
  auto check() {
    return [this](auto...) -> boost::asio::awaitable<builder::CheckResult> {
      const builder::CheckResult answer = answers[std::min(runs, answers.size() - 1)];
      ++runs;
      co_return answer;
    };
  }
};

}  // namespace sivo::operator_::testing
