// The plain answers of the kernel's ports: each is what a node without that check or service
// gives, so a run without it takes the road it takes on such a node.
#include "operator/kernel/kernel_ports.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {
PageCheckVerdict not_run(std::string reason = {}) {
  return PageCheckVerdict{.outcome = PageCheckVerdict::Outcome::not_run, .reason = std::move(reason)};
}
}  // namespace

asio::awaitable<std::string> KernelTools::execute_build_media_tool(std::shared_ptr<RunContext>, std::string tool,
                                                                   json, fs::path) {
  co_return "ERROR: " + tool + " is not available in this build.";
}

asio::awaitable<PageCheckVerdict> PageVerifiers::check_page(fs::path, std::string) {
  co_return not_run("no page checker is installed");
}
asio::awaitable<PageCheckVerdict> PageVerifiers::render_page(fs::path, bool) { co_return not_run(); }
asio::awaitable<PageCheckVerdict> PageVerifiers::play_page(fs::path) { co_return not_run(); }
asio::awaitable<PageCheckVerdict> PageVerifiers::behavior_page(fs::path, std::string) {
  co_return not_run();
}
asio::awaitable<PageCheckVerdict> PageVerifiers::check_behavior(fs::path, bool) { co_return not_run(); }
asio::awaitable<std::optional<std::string>> PageVerifiers::review_screenshot(fs::path, std::string) {
  co_return std::nullopt;
}
asio::awaitable<AcceptanceVerdict> PageVerifiers::run_acceptance_verifier(AcceptanceDrive) {
  co_return AcceptanceVerdict{.text = "no browser verifier on this node"};
}

asio::awaitable<code_checks::SourceParseVerdict> CodeChecks::parse_written_sources(std::vector<fs::path>) {
  co_return code_checks::SourceParseVerdict{code_checks::NothingToCheck{}};
}
asio::awaitable<std::string> CodeChecks::compile_python(fs::path) {
  co_return "ERROR: could not run py_compile: no compile check here";
}
asio::awaitable<std::optional<std::string>> CodeChecks::run_python_file(fs::path, std::vector<std::string>) {
  co_return std::nullopt;
}
asio::awaitable<std::pair<bool, std::string>> CodeChecks::code_task_harness(fs::path folder) {
  co_return std::pair<bool, std::string>{
      false, "[infra-unavailable] this node has no code-task harness for " + folder.string()};
}
asio::awaitable<std::optional<std::string>> CodeChecks::code_check_file(fs::path) { co_return std::nullopt; }
asio::awaitable<std::optional<run_gates::ScriptRunOutcome>> CodeChecks::run_script(run_gates::ScriptRunRequest) {
  co_return std::nullopt;
}
asio::awaitable<std::optional<NonwebRuns>> CodeChecks::run_nonweb_checks(fs::path, std::string) {
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> BackendChecks::backend_run_check(fs::path, bool) {
  co_return std::nullopt;
}
asio::awaitable<std::optional<BackendEvidence>> BackendChecks::backend_evidence(fs::path) {
  co_return std::nullopt;
}

asio::awaitable<Result<uint16_t>> KernelLanes::resolve_model_port(std::string, uint16_t port) {
  co_return Result<uint16_t>(port);
}
asio::awaitable<uint32_t> KernelLanes::lane_context_slots(uint16_t) { co_return 0; }
CompactionBudgetSource KernelLanes::compaction_source() { return {}; }

asio::awaitable<std::optional<std::string>> DeviceWatch::world_sense() { co_return std::nullopt; }
asio::awaitable<std::string> DeviceWatch::desktop_observation(std::string) { co_return std::string(); }
asio::awaitable<std::optional<json>> DeviceWatch::desktop_fast_reply(std::string, uint32_t) {
  co_return std::nullopt;
}
asio::awaitable<std::optional<DeviceWatch::CallInstead>> DeviceWatch::desktop_call_instead(std::string,
                                                                                           std::string, json,
                                                                                           uint32_t) {
  co_return std::nullopt;
}
asio::awaitable<std::optional<DeviceWatch::CallInstead>> DeviceWatch::desktop_reply_instead(std::string,
                                                                                            std::string, json,
                                                                                            uint32_t) {
  co_return std::nullopt;
}
void DeviceWatch::desktop_call_done(const std::string&, const json&, bool) {}
bool DeviceWatch::shows_named_app(const std::string&, std::string_view) { return false; }

asio::awaitable<std::optional<std::string>> FileHistory::take_undo_snapshot(std::vector<std::string>) {
  co_return std::nullopt;
}
asio::awaitable<std::string> FileHistory::git_checkpoint(std::string, std::vector<std::string>) {
  co_return std::string();
}

asio::awaitable<CompletionReviewVerdict> KernelReviewers::review_completion(CompletionReviewInput) {
  co_return CompletionReviewVerdict{};
}
asio::awaitable<std::optional<SteerSuggestion>> KernelReviewers::steer_build(SteerInput) {
  co_return std::nullopt;
}

}  // namespace sivo::operator_::kernel
