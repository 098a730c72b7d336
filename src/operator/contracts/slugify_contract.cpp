#include "operator/contracts/slugify_contract.h"

#include <fmt/format.h>

#include <system_error>

#include "core/code_literal.h"
#include "core/text.h"
#include "operator/contracts/python_run.h"

namespace sivo::operator_::contracts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFunction = "slugify";

bool replace_all(std::string& text, std::string_view from, std::string_view to) {
  bool changed = false;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    changed = true;
  }
  return changed;
}

// The probe passes only when the script exits 0: a failure, a time-out and an interpreter that
// cannot start all leave the function unverified.
boost::asio::awaitable<bool> slugify_passes(ContractRun& run, const fs::path& folder, const std::string& file) {
  auto probing = run_python_probe(run, folder, slugify_probe_script(file, kFunction));
  const ProbeVerdict verdict = co_await std::move(probing);
  co_return verdict.kind == ProbeVerdict::Kind::pass;
}

}  // namespace

std::optional<std::string> slugify_file_name(std::string_view request) {
  for (const std::string_view token : file_name_tokens(request)) {
    if (!text::ascii_lower(token).ends_with(".py") || token.find('\\') != std::string_view::npos) continue;
    const size_t slash = token.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? token : token.substr(slash + 1);
    if (name.empty() || !name.ends_with(".py")) return std::nullopt;
    return std::string(name);
  }
  return std::nullopt;
}

std::string slugify_probe_script(std::string_view file, std::string_view function) {
  return fmt::format(
      "import importlib.util, pathlib, sys\n"
      "path = pathlib.Path({0})\n"
      "found = importlib.util.spec_from_file_location('slug_contract_mod', path)\n"
      "mod = importlib.util.module_from_spec(found)\n"
      "found.loader.exec_module(mod)\n"
      "fn = getattr(mod, {1}, None)\n"
      "if not callable(fn):\n"
      "    raise AssertionError('slugify is not callable')\n"
      "for raw, expected in (('Hello, World!', 'hello-world'), ('A  B', 'a-b'), (' already-ok ', 'already-ok')):\n"
      "    got = fn(raw)\n"
      "    if not isinstance(got, str):\n"
      "        raise AssertionError(f'slugify({{raw!r}}) returned non-string {{got!r}}')\n"
      "    if got != expected:\n"
      "        raise AssertionError(f'slugify({{raw!r}}) -> {{got!r}}, expected {{expected!r}}')\n",
      text::code_string_literal(file), text::code_string_literal(function));
}

std::string slugify_redrive_instruction(std::string_view file) {
  return fmt::format(
      "Fix `{0}` so `{1}(text)` implements a normal URL slug. It must return a string, lowercase text, replace "
      "runs of non-alphanumeric characters or whitespace with one hyphen, and trim leading/trailing hyphens. "
      "Concrete checks that currently fail: slugify('Hello, World!') must be 'hello-world', slugify('A  B') "
      "must be 'a-b', and slugify(' already-ok ') must be 'already-ok'. Change only `{0}`.",
      file, kFunction);
}

std::optional<std::string> slugify_fallback(std::string_view text) {
  const bool lowers = text::ascii_lower(text).find(".lower(") != std::string::npos;
  std::string out;
  bool changed = false;
  const auto lines = text::split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line(lines[i]);
    changed |= replace_all(line, "replace(' ', '_')", "replace(' ', '-')");
    changed |= replace_all(line, "replace(\" \", \"_\")", "replace(\" \", \"-\")");
    changed |= replace_all(line, "strip('_')", "strip('-')");
    changed |= replace_all(line, "strip(\"_\")", "strip(\"-\")");
    const size_t body_at = line.find_first_not_of(" \t");
    if (!lowers && body_at != std::string::npos && std::string_view(line).substr(body_at) == "return slug") {
      out += line.substr(0, body_at) + "slug = slug.lower()\n";
      changed = true;
    }
    out += line;
    if (i + 1 < lines.size()) out.push_back('\n');
  }
  if (!changed) return std::nullopt;
  if (text.ends_with('\n')) out.push_back('\n');
  return out;
}

boost::asio::awaitable<void> check_slugify(ContractRun& run) {
  const std::string lower = text::to_lower(run.request());
  if (lower.find("slugify") == std::string::npos || lower.find("function") == std::string::npos) co_return;
  const std::optional<std::string> file = slugify_file_name(run.request());
  if (!file) co_return;
  const std::optional<fs::path> folder = work_folder(run);
  if (!folder) co_return;
  const fs::path path = *folder / *file;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) co_return;

  auto probing = slugify_passes(run, *folder, *file);
  if (co_await std::move(probing)) {
    run.contract_met = true;
    co_return;
  }
  run.unmet = fmt::format("Slugify contract not met: the function in {} fails its behaviour probe.", *file);
  if (run.stopped()) co_return;
  const std::optional<std::string> kept = read_text_file(path);
  if (!kept) co_return;
  const KeptFile before{path, *kept};
  run.label(fmt::format(
      "Slugify contract check failed in {}; re-driving the model to repair the function from concrete behavior.",
      *file));
  auto redriving = redrive_file(run, slugify_redrive_instruction(*file), path, kSlugifyRedriveLimit);
  co_await std::move(redriving);
  std::string current = read_text_file(path).value_or(*kept);
  if (run.stopped()) {
    (void)restore_file(before);
    co_return;
  }
  if (current != *kept) {
    auto again = slugify_passes(run, *folder, *file);
    if (co_await std::move(again)) {
      note_changed_file(run.result, path);
      run.contract_met = true;
      co_return;
    }
  }
  const std::optional<std::string> fixed = slugify_fallback(current);
  bool holds = false;
  if (fixed && !run.stopped() && write_text_file(path, *fixed)) {
    auto last = slugify_passes(run, *folder, *file);
    holds = co_await std::move(last);
  }
  if (!holds) {
    (void)restore_file(before);
    co_return;
  }
  note_changed_file(run.result, path);
  run.label(fmt::format(
      "Slugify contract fallback: normalized lowercase/hyphen details in {} after the model-authored slug "
      "pipeline.",
      *file));
  run.contract_met = true;
}

}  // namespace sivo::operator_::contracts
