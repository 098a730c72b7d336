// The kernel's ports as a test scripts them: each operation the test sets answers as it says; what
// it leaves unset answers as the plain port does (a node without that check or service), and a
// check whose `has_` the kernel asks is there exactly when the test set it.
#pragma once

#include <functional>
#include <memory>

#include "operator/kernel/kernel_ports.h"
#include "operator/kernel/ship_gate_verdict.h"

namespace sivo::operator_::testing {

namespace kernel_script_detail {
template <typename T>
using Awaited = boost::asio::awaitable<T>;
using Path = std::filesystem::path;
}  // namespace kernel_script_detail

struct ShipGateScript {
  using Path = kernel_script_detail::Path;
  template <typename T>
  using A = kernel_script_detail::Awaited<T>;
  std::function<A<std::optional<std::string>>(Path folder)> backend_check;
  std::function<A<kernel::ShipBehavior>(Path page, bool game)> behavior;
  std::function<A<kernel::ShipPageLook>(Path page)> look;
  std::function<A<kernel::ShipPlayTest>(Path page)> play_test;
  std::function<void(std::string_view kind, const Path& page, bool ran)> record_finalize;
};

class ScriptedShipGate final : public kernel::ShipGateChecks {
 public:
  ShipGateScript script;

  boost::asio::awaitable<std::optional<std::string>> backend_check(std::filesystem::path folder) override {
    return script.backend_check ? script.backend_check(std::move(folder))
                                : Base::backend_check(std::move(folder));
  }
  boost::asio::awaitable<kernel::ShipBehavior> behavior(std::filesystem::path page, bool game) override {
    return script.behavior ? script.behavior(std::move(page), game)
                            : Base::behavior(std::move(page), game);
  }
  bool has_look() const override { return static_cast<bool>(script.look); }
  boost::asio::awaitable<kernel::ShipPageLook> look(std::filesystem::path page) override {
    return script.look ? script.look(std::move(page)) : Base::look(std::move(page));
  }
  boost::asio::awaitable<kernel::ShipPlayTest> play_test(std::filesystem::path page) override {
    return script.play_test ? script.play_test(std::move(page)) : Base::play_test(std::move(page));
  }
  void record_finalize(std::string_view kind, const std::filesystem::path& page, bool ran) override {
    if (script.record_finalize) script.record_finalize(kind, page, ran);
  }

 private:
  using Base = kernel::ShipGateChecks;
};

// One member per operation of the kernel's ports, named as the operation.
struct KernelScript {
  using Path = kernel_script_detail::Path;
  using Json = nlohmann::json;
  using Strings = std::vector<std::string>;
  template <typename T>
  using A = kernel_script_detail::Awaited<T>;
  using Verdict = A<kernel::PageCheckVerdict>;

  std::function<A<Result<Json>>(Json body)> call_model;
  std::function<A<std::string>(std::shared_ptr<RunContext> call_run, std::string tool, Json args)>
      execute_tool;

  std::function<Verdict(Path page, std::string request)> check_page;
  std::function<Verdict(Path page, bool expects_canvas)> render_page;
  std::function<Verdict(Path page)> play_page;
  std::function<Verdict(Path page, std::string request)> behavior_page;
  std::function<Verdict(Path page, bool is_game)> check_behavior;
  std::function<A<std::optional<std::string>>(Path shot, std::string request)> review_screenshot;
  std::function<A<kernel::AcceptanceVerdict>(kernel::AcceptanceDrive drive)> run_acceptance_verifier;

  std::function<A<code_checks::SourceParseVerdict>(std::vector<Path> files)> parse_written_sources;
  std::function<A<std::string>(Path file)> compile_python;
  std::function<A<std::optional<std::string>>(Path file, Strings args)> run_python_file;
  std::function<A<std::pair<bool, std::string>>(Path folder)> code_task_harness;
  std::function<A<std::optional<std::string>>(Path file)> code_check_file;
  std::function<A<std::optional<run_gates::ScriptRunOutcome>>(run_gates::ScriptRunRequest run)> run_script;
  std::function<A<kernel::NonwebRuns>(Path deliverable, std::string goal)> run_nonweb_checks;

  std::function<A<std::optional<std::string>>(Path folder, bool full)> backend_run_check;
  std::function<A<std::optional<kernel::BackendEvidence>>(Path folder)> backend_evidence;

  std::function<A<Result<uint16_t>>(std::string model, uint16_t port)> resolve_model_port;
  std::function<A<uint32_t>(uint16_t port)> lane_context_slots;
  std::function<kernel::CompactionBudgetSource()> compaction_source;

  std::function<A<std::optional<std::string>>()> world_sense;
  std::function<A<std::string>(std::string request)> desktop_observation;

  std::function<A<std::optional<std::string>>(Strings paths)> take_undo_snapshot;
  std::function<A<std::string>(std::string goal, Strings files)> git_checkpoint;

  std::function<A<kernel::CompletionReviewVerdict>(kernel::CompletionReviewInput in)> review_completion;
  std::function<A<std::optional<kernel::SteerSuggestion>>(kernel::SteerInput in)> steer_build;

  std::function<bool()> interactive_reply_pending;
  std::function<bool()> should_yield;

  // The ship gate's checks.
  ShipGateScript ship_checks;
};

// Every family of the kernel's ports from one script.
class ScriptedKernelPorts final : public kernel::KernelModel,
                                  public kernel::KernelTools,
                                  public kernel::PageVerifiers,
                                  public kernel::CodeChecks,
                                  public kernel::BackendChecks,
                                  public kernel::KernelLanes,
                                  public kernel::DeviceWatch,
                                  public kernel::FileHistory,
                                  public kernel::KernelReviewers,
                                  public kernel::RunFlags,
                                  public kernel::ShipGateChecks {
 public:
  using Path = std::filesystem::path;
  template <typename T>
  using A = boost::asio::awaitable<T>;

  KernelScript script;

  // An unset model call or tool executor is called as an empty function would be: it throws.
  A<Result<nlohmann::json>> call_model(nlohmann::json body) override {
    return script.call_model(std::move(body));
  }
  A<std::string> execute_tool(std::shared_ptr<RunContext> call_run, std::string tool,
                              nlohmann::json args) override {
    return script.execute_tool(std::move(call_run), std::move(tool), std::move(args));
  }

  bool has_page_check() const override { return static_cast<bool>(script.check_page); }
  A<kernel::PageCheckVerdict> check_page(Path page, std::string request) override {
    return script.check_page ? script.check_page(std::move(page), std::move(request))
                             : PageVerifiers::check_page(std::move(page), std::move(request));
  }
  bool has_render() const override { return static_cast<bool>(script.render_page); }
  A<kernel::PageCheckVerdict> render_page(Path page, bool expects_canvas) override {
    return script.render_page ? script.render_page(std::move(page), expects_canvas)
                              : PageVerifiers::render_page(std::move(page), expects_canvas);
  }
  bool has_play() const override { return static_cast<bool>(script.play_page); }
  A<kernel::PageCheckVerdict> play_page(Path page) override {
    return script.play_page ? script.play_page(std::move(page)) : PageVerifiers::play_page(std::move(page));
  }
  bool has_behavior_probe() const override { return static_cast<bool>(script.behavior_page); }
  A<kernel::PageCheckVerdict> behavior_page(Path page, std::string request) override {
    return script.behavior_page ? script.behavior_page(std::move(page), std::move(request))
                                 : PageVerifiers::behavior_page(std::move(page), std::move(request));
  }
  bool has_behavior_hooks() const override { return static_cast<bool>(script.check_behavior); }
  A<kernel::PageCheckVerdict> check_behavior(Path page, bool is_game) override {
    return script.check_behavior ? script.check_behavior(std::move(page), is_game)
                                  : PageVerifiers::check_behavior(std::move(page), is_game);
  }
  A<std::optional<std::string>> review_screenshot(Path shot, std::string request) override {
    return script.review_screenshot ? script.review_screenshot(std::move(shot), std::move(request))
                                    : PageVerifiers::review_screenshot(std::move(shot), std::move(request));
  }
  A<kernel::AcceptanceVerdict> run_acceptance_verifier(kernel::AcceptanceDrive drive) override {
    return script.run_acceptance_verifier ? script.run_acceptance_verifier(std::move(drive))
                                          : PageVerifiers::run_acceptance_verifier(std::move(drive));
  }

  A<code_checks::SourceParseVerdict> parse_written_sources(std::vector<Path> files) override {
    return script.parse_written_sources ? script.parse_written_sources(std::move(files))
                                        : CodeChecks::parse_written_sources(std::move(files));
  }
  A<std::string> compile_python(Path file) override {
    return script.compile_python ? script.compile_python(std::move(file))
                                 : CodeChecks::compile_python(std::move(file));
  }
  A<std::optional<std::string>> run_python_file(Path file, std::vector<std::string> args) override {
    return script.run_python_file ? script.run_python_file(std::move(file), std::move(args))
                                  : CodeChecks::run_python_file(std::move(file), std::move(args));
  }
  A<std::pair<bool, std::string>> code_task_harness(Path folder) override {
    return script.code_task_harness ? script.code_task_harness(std::move(folder))
                                    : CodeChecks::code_task_harness(std::move(folder));
  }
  bool has_code_check() const override { return static_cast<bool>(script.code_check_file); }
  A<std::optional<std::string>> code_check_file(Path file) override {
    return script.code_check_file ? script.code_check_file(std::move(file))
                                  : CodeChecks::code_check_file(std::move(file));
  }
  A<std::optional<run_gates::ScriptRunOutcome>> run_script(run_gates::ScriptRunRequest run) override {
    return script.run_script ? script.run_script(std::move(run)) : CodeChecks::run_script(std::move(run));
  }
  A<std::optional<kernel::NonwebRuns>> run_nonweb_checks(Path deliverable, std::string goal) override {
    if (!script.run_nonweb_checks) co_return std::nullopt;
    auto checking = script.run_nonweb_checks(std::move(deliverable), std::move(goal));
    kernel::NonwebRuns runs = co_await std::move(checking);
    co_return runs;
  }

  A<std::optional<std::string>> backend_run_check(Path folder, bool full) override {
    return script.backend_run_check ? script.backend_run_check(std::move(folder), full)
                                    : BackendChecks::backend_run_check(std::move(folder), full);
  }
  bool has_backend_evidence() const override { return static_cast<bool>(script.backend_evidence); }
  A<std::optional<kernel::BackendEvidence>> backend_evidence(Path folder) override {
    return script.backend_evidence ? script.backend_evidence(std::move(folder))
                                   : BackendChecks::backend_evidence(std::move(folder));
  }

  A<Result<uint16_t>> resolve_model_port(std::string model, uint16_t port) override {
    return script.resolve_model_port ? script.resolve_model_port(std::move(model), port)
                                     : KernelLanes::resolve_model_port(std::move(model), port);
  }
  A<uint32_t> lane_context_slots(uint16_t port) override {
    return script.lane_context_slots ? script.lane_context_slots(port)
                                     : KernelLanes::lane_context_slots(port);
  }
  kernel::CompactionBudgetSource compaction_source() override {
    return script.compaction_source ? script.compaction_source() : KernelLanes::compaction_source();
  }

  A<std::optional<std::string>> world_sense() override {
    return script.world_sense ? script.world_sense() : DeviceWatch::world_sense();
  }
  A<std::string> desktop_observation(std::string request) override {
    return script.desktop_observation ? script.desktop_observation(std::move(request))
                                      : DeviceWatch::desktop_observation(std::move(request));
  }

  A<std::optional<std::string>> take_undo_snapshot(std::vector<std::string> paths) override {
    return script.take_undo_snapshot ? script.take_undo_snapshot(std::move(paths))
                                     : FileHistory::take_undo_snapshot(std::move(paths));
  }
  A<std::string> git_checkpoint(std::string goal, std::vector<std::string> files) override {
    return script.git_checkpoint ? script.git_checkpoint(std::move(goal), std::move(files))
                                 : FileHistory::git_checkpoint(std::move(goal), std::move(files));
  }

  A<kernel::CompletionReviewVerdict> review_completion(kernel::CompletionReviewInput in) override {
    return script.review_completion ? script.review_completion(std::move(in))
                                    : KernelReviewers::review_completion(std::move(in));
  }
  A<std::optional<kernel::SteerSuggestion>> steer_build(kernel::SteerInput in) override {
    return script.steer_build ? script.steer_build(std::move(in))
                              : KernelReviewers::steer_build(std::move(in));
  }

  bool interactive_reply_pending() override {
    return script.interactive_reply_pending && script.interactive_reply_pending();
  }
  bool should_yield() override { return script.should_yield && script.should_yield(); }

  A<std::optional<std::string>> backend_check(Path folder) override {
    return gate().backend_check ? gate().backend_check(std::move(folder))
                                : ShipGateChecks::backend_check(std::move(folder));
  }
  A<kernel::ShipBehavior> behavior(Path page, bool game) override {
    return gate().behavior ? gate().behavior(std::move(page), game)
                            : ShipGateChecks::behavior(std::move(page), game);
  }
  bool has_look() const override { return static_cast<bool>(script.ship_checks.look); }
  A<kernel::ShipPageLook> look(Path page) override {
    return gate().look ? gate().look(std::move(page)) : ShipGateChecks::look(std::move(page));
  }
  A<kernel::ShipPlayTest> play_test(Path page) override {
    return gate().play_test ? gate().play_test(std::move(page)) : ShipGateChecks::play_test(std::move(page));
  }
  void record_finalize(std::string_view kind, const Path& page, bool ran) override {
    if (gate().record_finalize) gate().record_finalize(kind, page, ran);
  }

 private:
  ShipGateScript& gate() { return script.ship_checks; }
};

// Gives the ports one scripted stand-in for every family (the model call and the tool executor
// too) and returns its script; the ship gate's checks are scripted under `ship_checks`.
inline KernelScript& script_kernel_ports(kernel::KernelPorts& ports) {
  auto scripted = std::dynamic_pointer_cast<ScriptedKernelPorts>(ports.tools);
  if (!scripted) {
    scripted = std::make_shared<ScriptedKernelPorts>();
    ports.model = scripted;
    ports.tools = scripted;
    ports.pages = scripted;
    ports.code = scripted;
    ports.backend = scripted;
    ports.lanes = scripted;
    ports.device = scripted;
    ports.history = scripted;
    ports.reviewers = scripted;
    ports.flags = scripted;
    ports.ship_checks = scripted;
  }
  return scripted->script;
}

}  // namespace sivo::operator_::testing
