#include "operator/builder/contract_hooks.h"

#include <fmt/format.h>

#include "core/text.h"
#include "operator/builder/page_io.h"
#include "operator/builder/walkthrough_gates.h"
#include "operator/builder/walkthrough_prompts.h"
#include "operator/verify/region_edit.h"

namespace sivo::operator_::builder {

namespace asio = boost::asio;
using namespace page_io;

namespace {

constexpr std::string_view kInsertSystem =
    "You add missing introspection hooks to an existing HTML/JS artifact. Return ONLY JSON with one string "
    "field named insertion. The insertion must be only JavaScript to place before the selected </script>. "
    "Do not rewrite existing code. Do not include markdown.";

constexpr std::string_view kWiringSystem =
    "You repair one selected behavior-contract region in an HTML/JS artifact. Return ONLY JSON with integer "
    "line_start and line_end fields matching the selected region plus one string field named replacement. "
    "The replacement must contain the actual code to write for the selected region only. First identify "
    "the concrete cause of the browser error from the provided artifact. Then make the smallest change that "
    "fixes that cause. Do not rewrite unrelated structure. Do not include markdown, fences, explanations, or "
    "unchanged content outside the selected region.";

// The page with its new hooks written over it, kept when it still renders clean (the change shown,
// then `kept` said); otherwise the page as it stood is written back and `broke` said with the
// render's failure. None when the page cannot be written.
asio::awaitable<std::optional<std::string>> keep_if_renders(WebRepairPorts& ports,
                                                            const ContractHooksJob& job,
                                                            std::string candidate, std::string_view broke,
                                                            std::string_view kept) {
  if (!write_text(job.path, candidate)) co_return std::nullopt;
  auto drawing = ports.render(job.path, job.expect_canvas, false);
  const CheckResult rendered = co_await std::move(drawing);
  if (!rendered.passed()) {
    (void)write_text(job.path, job.content);
    thinking(ports, fmt::format("⤺ {} broke render ({}) - reverted", broke,
                                text::utf8_prefix_chars(rendered.detail, 90)));
    co_return std::nullopt;
  }
  emit_page_change(ports, job.path, job.content, candidate);
  thinking(ports, std::string(kept));
  co_return candidate;
}

// A game whose hooks exist but do not read its live `gameState`: the model rewrites the hook
// region, kept only when the hooks then read it and the page still renders clean.
asio::awaitable<std::optional<std::string>> wire_hooks_to_game_state(WebRepairPorts& ports,
                                                                     const ContractHooksJob& job) {
  const verify::FailureRegion region =
      verify::locate_failure_region(job.content, job.path.string(),
                                    "behavior contract is present but not wired to canonical live gameState");
  const std::string context = verify::collect_region_symbol_context(
      job.content, region, "wire behavior contract to canonical live gameState");
  thinking(ports, fmt::format("Behavior hooks need live canonical state wiring - repairing lines {}-{}...",
                              region.start_line, region.end_line));
  const std::string user = fmt::format(
      "Task:\n{}\n\nTarget path: {}\nSelected region: {} lines {}-{}\n\nProblem:\nThe behavior hooks exist "
      "but "
      "are not wired to a canonical live gameState object. This creates disconnected state: setPositions can "
      "read undefined coordinates and triggerPlayerAttack can leave enemy health unchanged.\n\nRequired "
      "invariant:\n{}\n\nRead-only referenced definitions/context:\n{}\n\nCurrent selected "
      "region:\n\n{}\n\n{}",
      job.task, job.path.string(), region.label, region.start_line, region.end_line,
      canonical_state_requirement(), context, region.text, verify::format_region_repair_instructions(region));
  auto calling = ports.call_model(repair_request(job.model, std::string(kWiringSystem), user, 0.15, 2600));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::nullopt;
  auto edit = verify::parse_region_repair(model_reply_text(*reply), region);
  if (auto* err = std::get_if<std::string>(&edit)) {
    thinking(ports, "Rejected canonical-state hook repair output before apply: " +
                        text::utf8_prefix_chars(*err, 140));
    co_return std::nullopt;
  }
  auto spliced =
      verify::validate_repair_region(job.content, region, std::get<verify::RegionEdit>(edit).replacement);
  if (!std::holds_alternative<std::string>(spliced)) co_return std::nullopt;
  const std::string candidate = std::get<std::string>(std::move(spliced));
  if (!behavior_contract_wired(candidate)) co_return std::nullopt;
  auto keeping = keep_if_renders(ports, job, candidate, "canonical-state hook repair",
                                 "✓ behavior hooks wired to canonical live state");
  co_return co_await std::move(keeping);
}

}  // namespace

namespace {

// Where the page assigns the hook `name` (the name, blanks, then "=" that is no comparison); the
// first mention when it never does. A button's inline handler that calls the actions before the
// script defines them is no definition.
size_t hook_definition(std::string_view page, std::string_view name) {
  for (size_t at = page.find(name); at != std::string_view::npos; at = page.find(name, at + 1)) {
    size_t i = at + name.size();
    while (i < page.size() && (page[i] == ' ' || page[i] == '\t')) ++i;
    if (i < page.size() && page[i] == '=' && (i + 1 >= page.size() || page[i + 1] != '=')) return at;
  }
  return page.find(name);
}

}  // namespace

std::optional<std::pair<size_t, size_t>> actions_block_span(std::string_view page, size_t from) {
  from = std::min(from, page.size());
  const size_t line_break = from == 0 ? std::string_view::npos : page.rfind('\n', from - 1);
  const size_t line_start = line_break == std::string_view::npos ? 0 : line_break + 1;
  const size_t name = page.find("window.__sivoActions", line_start);
  if (name == std::string_view::npos) return std::nullopt;
  const size_t open = page.find('{', name);
  if (open == std::string_view::npos) return std::nullopt;
  size_t depth = 0;
  for (size_t i = open; i < page.size(); ++i) {
    if (page[i] == '{') ++depth;
    if (page[i] != '}' || --depth != 0) continue;
    const size_t line_end = page.find('\n', i);
    return std::pair{line_start, line_end == std::string_view::npos ? page.size() : line_end};
  }
  return std::nullopt;
}

bool behavior_contract_wired(std::string_view page) {
  if (!has_behavior_contract_hooks(page) || !contains(page, "gameState")) return false;
  const size_t state = hook_definition(page, "window.__sivoState");
  const size_t actions = hook_definition(page, "window.__sivoActions");
  // The state hook's own text runs up to the actions hook; one that comes after it has none.
  if (!contains(page.substr(state, std::max(state, actions) - state), "gameState")) return false;
  size_t end = 0;
  if (const auto block = actions_block_span(page, state)) end = block->second;
  if (end <= actions) {
    // No block: the next 1200 bytes, never ending inside a character.
    end = std::min(page.size(), actions + 1200);
    while (end > actions && end < page.size() && (static_cast<unsigned char>(page[end]) & 0xC0) == 0x80)
      --end;
  }
  return contains_any(page.substr(actions, end - actions),
                      {"gameState", "triggerPlayerAttack", "setPositions"});
}

std::string self_test_hooks_instruction(std::string_view task, bool is_game) {
  const std::string lower = text::ascii_lower(task);
  if (is_game && contains_any(lower, {"fight", "combat", "boxing", "martial", "brawl"}))
    return "Expose reset(), triggerPlayerAttack(), setPositions({ player:{x,y,z}, enemy:{x,y,z} }), and any "
           "other real game actions. Keep those actions wired to the same live state and gameplay code the "
           "user sees.";
  if (!is_game && contains_any(lower, {" app", "tool", "tracker", "list", "dashboard", "manager", "board"}))
    return "Expose reset() when possible plus artifact-specific actions that match THIS app/tool's real "
           "controls. For a CRUD, tracker or dashboard tool expose addItem/updateItem/deleteItem or the "
           "domain's own equivalents (addExpense/editExpense/deleteExpense) that call the same live state "
           "mutations and render functions as the visible UI. Include a self-test when practical that adds "
           "a record, edits it, deletes it, and verifies the totals/counts/state changed.";
  return "Expose reset() when possible plus artifact-specific actions that match THIS artifact's real controls, "
         "such as scrollToSection/openMenu/togglePricing/filterItems/addToCart/openModal/submitContact when "
         "those behaviors exist. Do not expose fighter/combat actions unless the artifact is actually a "
         "fighter/combat game.";
}

asio::awaitable<std::optional<std::string>> repair_behavior_contract_hooks(WebRepairPorts& ports,
                                                                           ContractHooksJob job) {
  if (!job.is_game && !job.needs_contract) co_return std::nullopt;
  if (!ports.has_call_model() || cancelled(ports)) co_return std::nullopt;
  // An app's hooks stay as the page wrote them; a game's are rewired when they do not read its
  // live `gameState`.
  if (has_behavior_contract_hooks(job.content)) {
    if (!job.is_game || behavior_contract_wired(job.content)) co_return std::nullopt;
    co_return co_await wire_hooks_to_game_state(ports, job);
  }
  const auto anchor = verify::select_contract_insertion_anchor(
      job.content, job.path.string(),
      "behavior contract missing: window.__sivoState and window.__sivoActions are required");
  if (!anchor) co_return std::nullopt;
  thinking(ports, fmt::format("Behavior contract hooks are missing - inserting them before line {}...",
                              anchor->line));
  const std::string user = fmt::format(
      "Task:\n{}\n\nTarget path: {}\nInsertion anchor: immediately before the final </script> at line "
      "{}\n\nNearby existing code around the insertion point:\n\n{}\n\nInsert lightweight hooks wired to "
      "existing variables when possible:\n- window.__sivoState returns a serializable live state object.\n- "
      "window.__sivoActions exposes real callable actions for THIS artifact.\n- {}\n- If a behavior is not "
      "implemented yet, make the hook safe and honest rather than throwing.\n- {}\n\nReturn "
      "exactly:\n{{\"insertion\":\"<hook block only>\"}}",
      job.task, job.path.string(), anchor->line, anchor->context,
      self_test_hooks_instruction(job.task, job.is_game),
      job.is_game ? std::string(canonical_state_requirement())
                  : std::string("Use the existing live state; do not invent fake detached state."));
  auto calling = ports.call_model(repair_request(job.model, std::string(kInsertSystem), user, 0.15, 1800));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::nullopt;
  auto parsed = verify::parse_contract_insertion(model_reply_text(*reply));
  if (!std::holds_alternative<verify::ContractInsertion>(parsed)) co_return std::nullopt;
  auto applied = verify::apply_contract_insertion(job.content, *anchor,
                                                  std::get<verify::ContractInsertion>(parsed).insertion);
  if (!std::holds_alternative<std::string>(applied)) co_return std::nullopt;
  const std::string candidate = std::get<std::string>(std::move(applied));
  if (!has_behavior_contract_hooks(candidate) || (job.is_game && !behavior_contract_wired(candidate)))
    co_return std::nullopt;
  auto keeping = keep_if_renders(ports, job, candidate, "inserted behavior hooks",
                                 "✓ behavior contract hooks inserted and render-clean");
  co_return co_await std::move(keeping);
}

}  // namespace sivo::operator_::builder
