#include "operator/verify/verified_2d.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/text.h"
#include "operator/text/small_text.h"
#include "sivo_operator_verify_embedded.h"

namespace sivo::operator_::verify {

namespace {

// Both marker pairs are honoured wherever a prelude is looked for: the current one and the older
// one earlier pages carry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kMarkerPairs{{
    {kVerified2DStart, kVerified2DEnd},
    {"<!-- sivoVerified2DGamePrimitives:start -->", "<!-- sivoVerified2DGamePrimitives:end -->"},
}};

constexpr std::array<std::string_view, 5> kHelpers{"makeInput", "getCanvas2D", "clearCanvas", "startLoop",
                                                   "resetState"};

constexpr std::string_view kCanonicalGlue =
    "const input = makeInput(); const { canvas, ctx } = getCanvas2D('#gameCanvas'); let gameState = "
    "createState(); const assignState = next => { gameState = next; }; const loop = startLoop({ ctx, update, "
    "draw }); restartBtn.onclick = () => resetState(createState, assignState, loop);";

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// The page without any prelude region, so an author's copy of the helpers inside the markers
// never counts against it.
std::string without_prelude_regions(std::string_view page) {
  std::string text(page);
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [start, end] : kMarkerPairs) {
      for (;;) {
        const size_t a = text.find(start);
        if (a == std::string::npos) break;
        const size_t b = text.find(end, a + start.size());
        if (b == std::string::npos) break;
        text.erase(a, b + end.size() - a);
        changed = true;
      }
    }
  }
  return text;
}

}  // namespace

std::string verified_2d_prelude_block() {
  return std::string(kVerified2DStart) + "\n<script id=\"sivoVerified2DGamePrimitives\">" +
         std::string(operator_verify_resources::verified_2d_prelude_js()) + "</script>\n" +
         std::string(kVerified2DEnd);
}

std::optional<std::string> inject_verified_2d_prelude(std::string_view page) {
  if (std::ranges::any_of(kMarkerPairs, [&](const auto& pair) { return contains(page, pair.first); }))
    return std::nullopt;
  const std::string lower = text::ascii_lower(page);
  const std::string block = verified_2d_prelude_block();
  std::string out(page);
  if (const size_t head = lower.find("<head"); head != std::string::npos) {
    if (const size_t close = lower.find('>', head); close != std::string::npos) {
      out.insert(close + 1, "\n" + block);
      return out;
    }
  }
  if (const size_t html = lower.find("<html"); html != std::string::npos) {
    if (const size_t close = lower.find('>', html); close != std::string::npos) {
      out.insert(close + 1, "\n<head>\n" + block + "\n</head>");
      return out;
    }
  }
  return block + "\n" + out;
}

std::string plumbing_usage_hint() {
  return "Plumbing-only usage pattern: `" + std::string(kCanonicalGlue) +
         "` Use these helpers for ALL loop/input/canvas/restart plumbing. Author your OWN `update(dt)` / "
         "`draw(ctx)` and all game design on top. Do NOT redefine or re-implement the plumbing.";
}

std::optional<std::string> verified_2d_composition_issue(std::string_view page) {
  const std::string rest = without_prelude_regions(page);
  const std::string hint = plumbing_usage_hint();
  std::vector<std::string> redefined;
  for (std::string_view name : kHelpers) {
    const std::string n(name);
    const std::array<std::string, 5> forms{"const " + n, "let " + n, "var " + n, "function " + n, n + " ="};
    if (std::ranges::any_of(forms, [&](const std::string& f) { return contains(rest, f); }))
      redefined.push_back(n);
  }
  if (!redefined.empty())
    return "2D canvas game must use the injected verified plumbing helpers instead of redefining them; "
           "remove "
           "authored re-definitions of " +
           joined(redefined) + ". " + hint;
  std::vector<std::string> missing;
  for (std::string_view name : kHelpers)
    if (!contains(rest, std::string(name) + "(")) missing.push_back("`" + std::string(name) + "(...)`");
  if (!missing.empty())
    return "2D canvas game must compose from the verified plumbing helpers already in the page; missing "
           "usage "
           "of " +
           joined(missing) + ". " + hint;
  std::vector<std::string> raw;
  if (contains(rest, "requestAnimationFrame(") || contains(rest, "cancelAnimationFrame("))
    raw.emplace_back("requestAnimationFrame/cancelAnimationFrame");
  if (contains(rest, "getContext('2d'") || contains(rest, "getContext(\"2d\""))
    raw.emplace_back("canvas.getContext('2d')");
  if (contains(rest, "clearRect(")) raw.emplace_back("clearRect");
  if (contains(rest, "addEventListener('keydown'") || contains(rest, "addEventListener(\"keydown\"") ||
      contains(rest, "addEventListener('keyup'") || contains(rest, "addEventListener(\"keyup\""))
    raw.emplace_back("keydown/keyup listeners");
  if (!raw.empty())
    return "2D canvas game still re-implements raw loop/input/canvas plumbing outside the verified prelude "
           "(" +
           joined(raw) + "). " + hint;
  return std::nullopt;
}

}  // namespace sivo::operator_::verify
