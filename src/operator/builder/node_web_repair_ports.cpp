#include "operator/builder/node_web_repair_ports.h"

#include <functional>

#include "operator/builder/undo_snapshot.h"
#include "operator/builder/vision_review.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

class NodeWebRepairPorts final : public WebRepairPorts {
 public:
  NodeWebRepairPorts(std::shared_ptr<OperatorServices> services, SharedBrowserChecks checks,
                     std::shared_ptr<RunContext> run, std::string request_text, const PageRepairOffer& offer)
      : services_(std::move(services)),
        checks_(std::move(checks)),
        run_(std::move(run)),
        request_text_(std::move(request_text)),
        page_loop_(offer.page_loop_checks) {
    cancel = run_->cancel_token();
    env = services_->env;
    clock = &services_->node.clock();
    if (offer.record_written_files) written_files = &run_->written_files;
    // Every gate that passes a page asks the visual judge, when its setting is on.
    visual_judge_ = checks_->has(WebCheck::judge_visual_quality) &&
                    visual_quality_judge_enabled(env ? *env : ProcessEnv::instance());
    if (offer.undo_server_port != 0)
      undo_ = node_undo_snapshot(services_->node, run_, offer.undo_server_port);
  }

  bool has_render() const override { return checks_->has(WebCheck::render); }
  asio::awaitable<CheckResult> render(fs::path page, bool expect_canvas, bool request_gate) override {
    if (!has_render()) return WebRepairPorts::render(std::move(page), expect_canvas, request_gate);
    return checks_->render(std::move(page), expect_canvas, request_gate, request_text_, run_->run_id,
                           run_->cancel_token());
  }
  bool has_gameplay() const override { return checks_->has(WebCheck::gameplay); }
  asio::awaitable<CheckResult> gameplay(fs::path page) override {
    if (!has_gameplay()) return WebRepairPorts::gameplay(std::move(page));
    return checks_->gameplay(std::move(page), run_->cancel_token());
  }
  bool has_behavior() const override { return checks_->has(WebCheck::behavior); }
  asio::awaitable<CheckResult> behavior(fs::path page, bool is_game) override {
    if (!has_behavior()) return WebRepairPorts::behavior(std::move(page), is_game);
    return checks_->behavior(std::move(page), is_game, run_->cancel_token());
  }
  bool has_walk() const override { return page_loop_ && checks_->has(WebCheck::walk); }
  asio::awaitable<WalkResult> walk(fs::path page) override {
    if (!has_walk()) return WebRepairPorts::walk(std::move(page));
    return checks_->walk(std::move(page), run_->cancel_token());
  }
  bool has_review_screenshot() const override { return page_loop_ && checks_->has(WebCheck::review_screenshot); }
  asio::awaitable<std::optional<std::string>> review_screenshot(fs::path shot, std::string request) override {
    if (!has_review_screenshot()) return WebRepairPorts::review_screenshot(std::move(shot), std::move(request));
    return checks_->review_screenshot(std::move(shot), std::move(request));
  }
  bool has_richness() const override { return page_loop_ && checks_->has(WebCheck::richness); }
  asio::awaitable<std::optional<Richness>> richness(fs::path page) override {
    if (!has_richness()) return WebRepairPorts::richness(std::move(page));
    return checks_->richness(std::move(page), run_->cancel_token());
  }
  bool has_compare_screenshots() const override { return page_loop_ && checks_->has(WebCheck::compare_screenshots); }
  asio::awaitable<std::optional<char>> compare_screenshots(fs::path a, fs::path b, std::string request) override {
    if (!has_compare_screenshots())
      return WebRepairPorts::compare_screenshots(std::move(a), std::move(b), std::move(request));
    return checks_->compare_screenshots(std::move(a), std::move(b), std::move(request));
  }
  bool has_judge_visual_quality() const override { return visual_judge_; }
  asio::awaitable<std::vector<std::string>> judge_visual_quality(std::optional<fs::path> shot) override {
    if (!visual_judge_) return WebRepairPorts::judge_visual_quality(std::move(shot));
    return checks_->judge_visual_quality(std::move(shot));
  }
  bool has_take_undo_snapshot() const override { return static_cast<bool>(undo_); }
  asio::awaitable<std::optional<std::string>> take_undo_snapshot(std::vector<std::string> paths) override {
    if (!undo_) return WebRepairPorts::take_undo_snapshot(std::move(paths));
    return undo_(std::move(paths));
  }
  // The pictures are made by the run's own generate_image, through the one tool executor: its
  // output path is settled inside the run's folder, and the node's image route is asked with the
  // run's bearer.
  bool has_make_image() const override { return services_->calls != nullptr; }
  asio::awaitable<std::optional<std::string>> make_image(std::string prompt, uint32_t width, uint32_t height,
                                                         fs::path out) override {
    if (!services_->calls)
      co_return co_await WebRepairPorts::make_image(std::move(prompt), width, height, out);
    json args = {{"prompt", std::move(prompt)},
                 {"width", width},
                 {"height", height},
                 {"steps", 8},
                 {"quality_tier", "quality"},
                 {"output_path", out.string()}};
    auto making = services_->calls->execute_tool(run_, "generate_image", std::move(args));
    const std::string answer = co_await std::move(making);
    std::error_code ec;
    const bool reported = answer.starts_with("OK generated image asset");
    if (reported && fs::is_regular_file(out, ec)) co_return std::nullopt;
    if (reported) co_return "the image tool reported a picture, but none is at " + out.string();
    const std::string first_line = answer.substr(0, answer.find('\n'));
    co_return first_line.empty() ? std::string("image generation failed") : first_line;
  }
  bool has_call_model() const override { return true; }
  asio::awaitable<Result<json>> call_model(json body) override {
    return call_model_through(services_->calls, run_, std::move(body));
  }
  void emit(json event) override {
    if (run_->events) run_->events->emit(std::move(event));
  }

 private:
  std::shared_ptr<OperatorServices> services_;
  SharedBrowserChecks checks_;
  std::shared_ptr<RunContext> run_;
  std::string request_text_;
  bool page_loop_ = false;
  bool visual_judge_ = false;
  std::function<asio::awaitable<std::optional<std::string>>(std::vector<std::string> paths)> undo_;
};

}  // namespace

std::unique_ptr<WebRepairPorts> run_page_ports(const std::shared_ptr<OperatorServices>& services,
                                               const SharedBrowserChecks& checks,
                                               const std::shared_ptr<RunContext>& run,
                                               std::string request_text, PageRepairOffer offer) {
  return std::make_unique<NodeWebRepairPorts>(services, checks, run, std::move(request_text), offer);
}

}  // namespace sivo::operator_::builder
