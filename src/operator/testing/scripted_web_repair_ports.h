// The page repairs' ports as a test scripts them: each check the test sets is offered and answers
// as it says; what it leaves unset is not offered, as on a node without that check.
#pragma once

#include <functional>

#include "operator/builder/web_repair.h"

namespace sivo::operator_::testing {

struct WebRepairScript {
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;
  using Path = std::filesystem::path;

  std::function<Awaitable<builder::CheckResult>(Path page, bool expect_canvas, bool request_gate)> render;
  std::function<Awaitable<builder::CheckResult>(Path page)> gameplay;
  std::function<Awaitable<builder::CheckResult>(Path page, bool is_game)> behavior;
  std::function<Awaitable<builder::WalkResult>(Path page)> walk;
  std::function<Awaitable<std::optional<std::string>>(Path shot, std::string request)> review_screenshot;
  std::function<Awaitable<std::optional<builder::Richness>>(Path page)> richness;
  std::function<Awaitable<std::optional<char>>(Path a, Path b, std::string request)> compare_screenshots;
  std::function<Awaitable<std::vector<std::string>>(std::optional<Path> shot)> judge_visual_quality;
  std::function<Awaitable<std::optional<std::string>>(std::string prompt, uint32_t width, uint32_t height,
                                                      Path out)>
      make_image;
  std::function<Awaitable<std::optional<std::string>>(std::vector<std::string> paths)> take_undo_snapshot;
  std::function<Awaitable<Result<nlohmann::json>>(nlohmann::json body)> call_model;
  std::function<void(nlohmann::json event)> emit;
};

class ScriptedWebRepairPorts final : public builder::WebRepairPorts {
  using Base = builder::WebRepairPorts;
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;
  using Path = std::filesystem::path;

 public:
  WebRepairScript script;

  bool has_render() const override { return static_cast<bool>(script.render); }
  Awaitable<builder::CheckResult> render(Path page, bool expect_canvas, bool request_gate) override {
    if (!script.render) return Base::render(std::move(page), expect_canvas, request_gate);
    return script.render(std::move(page), expect_canvas, request_gate);
  }
  bool has_gameplay() const override { return static_cast<bool>(script.gameplay); }
  Awaitable<builder::CheckResult> gameplay(Path page) override {
    if (!script.gameplay) return Base::gameplay(std::move(page));
    return script.gameplay(std::move(page));
  }
  bool has_behavior() const override { return static_cast<bool>(script.behavior); }
  Awaitable<builder::CheckResult> behavior(Path page, bool is_game) override {
    if (!script.behavior) return Base::behavior(std::move(page), is_game);
    return script.behavior(std::move(page), is_game);
  }
  bool has_walk() const override { return static_cast<bool>(script.walk); }
  Awaitable<builder::WalkResult> walk(Path page) override {
    if (!script.walk) return Base::walk(std::move(page));
    return script.walk(std::move(page));
  }
  bool has_review_screenshot() const override { return static_cast<bool>(script.review_screenshot); }
  Awaitable<std::optional<std::string>> review_screenshot(Path shot, std::string request) override {
    if (!script.review_screenshot) return Base::review_screenshot(std::move(shot), std::move(request));
    return script.review_screenshot(std::move(shot), std::move(request));
  }
  bool has_richness() const override { return static_cast<bool>(script.richness); }
  Awaitable<std::optional<builder::Richness>> richness(Path page) override {
    if (!script.richness) return Base::richness(std::move(page));
    return script.richness(std::move(page));
  }
  bool has_compare_screenshots() const override { return static_cast<bool>(script.compare_screenshots); }
  Awaitable<std::optional<char>> compare_screenshots(Path a, Path b, std::string request) override {
    if (!script.compare_screenshots)
      return Base::compare_screenshots(std::move(a), std::move(b), std::move(request));
    return script.compare_screenshots(std::move(a), std::move(b), std::move(request));
  }
  bool has_judge_visual_quality() const override { return static_cast<bool>(script.judge_visual_quality); }
  Awaitable<std::vector<std::string>> judge_visual_quality(std::optional<Path> shot) override {
    if (!script.judge_visual_quality) return Base::judge_visual_quality(std::move(shot));
    return script.judge_visual_quality(std::move(shot));
  }
  bool has_make_image() const override { return static_cast<bool>(script.make_image); }
  Awaitable<std::optional<std::string>> make_image(std::string prompt, uint32_t width, uint32_t height,
                                                   Path out) override {
    if (!script.make_image) return Base::make_image(std::move(prompt), width, height, std::move(out));
    return script.make_image(std::move(prompt), width, height, std::move(out));
  }
  bool has_take_undo_snapshot() const override { return static_cast<bool>(script.take_undo_snapshot); }
  Awaitable<std::optional<std::string>> take_undo_snapshot(std::vector<std::string> paths) override {
    if (!script.take_undo_snapshot) return Base::take_undo_snapshot(std::move(paths));
    return script.take_undo_snapshot(std::move(paths));
  }
  bool has_call_model() const override { return static_cast<bool>(script.call_model); }
  Awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) override {
    if (!script.call_model) return Base::call_model(std::move(body));
    return script.call_model(std::move(body));
  }
  void emit(nlohmann::json event) override {
    if (script.emit) script.emit(std::move(event));
  }
};

}  // namespace sivo::operator_::testing
