#include "operator/contracts/route_phase.h"

#include <fmt/format.h>

#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "operator/contracts/python_run.h"
#include "operator/contracts/route_contract.h"

namespace sivo::operator_::contracts {

namespace fs = std::filesystem;

namespace {

boost::asio::awaitable<bool> route_answers(ContractRun& run, const fs::path& folder, const std::string& probe) {
  auto probing = run_python_probe(run, folder, probe);
  const ProbeVerdict verdict = co_await std::move(probing);
  co_return verdict.kind == ProbeVerdict::Kind::pass;
}

}  // namespace

boost::asio::awaitable<bool> establish_route_contract(ContractRun& run, const RouteContract& contract,
                                                      const fs::path& folder) {
  // The module and app names are imported by name and the value is written into a handler: a
  // contract whose names are not identifiers or whose value is more than plain literals is not
  // checked at all, so nothing the request wrote runs.
  const std::optional<std::string> probe = route_probe_script(contract);
  if (!probe) {
    log::out(fmt::format("[Operator] route contract for {} not checked: its module, app or value is not plain",
                         text::quoted_escaped(contract.route)));
    co_return false;
  }
  const fs::path path = folder / contract.file;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) co_return false;

  auto first = route_answers(run, folder, *probe);
  const bool answers = co_await std::move(first);
  if (answers) co_return true;
  if (run.stopped()) co_return false;
  const std::optional<std::string> kept = read_text_file(path);
  if (!kept || declares_route(*kept, contract)) co_return false;
  const std::optional<std::string> handler = route_handler_name(contract.route);
  if (!handler || kept->find("def " + *handler + "(") != std::string::npos) co_return false;

  run.label(fmt::format("Route contract missing: adding {} handler in {} from the task's literal contract.",
                        contract.route, contract.file));
  if (!write_text_file(path, text_with_route_handler(*kept, contract, *handler))) co_return false;
  bool holds = false;
  if (!run.stopped()) {
    auto checking = run_py_compile_check(run, path);
    const std::string report = co_await std::move(checking);
    if (compiles(report) && !run.stopped()) {
      auto again = route_answers(run, folder, *probe);
      holds = co_await std::move(again);
    }
  }
  if (!holds) {
    (void)restore_file(KeptFile{path, *kept});
    run.label(fmt::format("Route contract repair for {} reverted (verification did not pass).", contract.route));
    co_return false;
  }
  note_changed_file(run.result, path);
  run.label(fmt::format("Route contract verified: {} now returns {}.", contract.route, contract.returns));
  co_return true;
}

boost::asio::awaitable<void> check_route_contract_phase(ContractRun& run) {
  const std::optional<RouteContract> contract = check_route_contract(run.request());
  if (!contract) co_return;
  const std::optional<fs::path> folder = work_folder(run);
  if (!folder) co_return;
  auto establishing = establish_route_contract(run, *contract, *folder);
  if (co_await std::move(establishing))
    run.contract_met = true;
  else
    run.unmet = fmt::format("Route contract for {} not shown to hold.", contract->route);
}

}  // namespace sivo::operator_::contracts
