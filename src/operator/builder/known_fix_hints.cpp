// The known-fix hints of the repair prompts: for a failure a small model keeps making, the cause
// and the fix, picked by the failure's own words.
#include "operator/builder/web_repair.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::operator_::builder {

std::optional<std::string> known_fix_hint(std::string_view failure) {
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> kRows = {
      {{"is not a function"},
       "You called something as a function that is not one. When the error is canvas.getContext is not a "
       "function, the selected element is not a real canvas: the lookup must return an actual <canvas> with "
       "the matching id. Otherwise the object lacks the method: it is misspelt, never defined, or a "
       "function name was overwritten by a value. Define functions before calling them, give objects the "
       "methods you call with the exact names, and check the this binding of callbacks. Never reuse a "
       "function's name for a variable (a let update = 0 after function update() replaces the function), "
       "and keep each method on the object the call goes to."},
      {{"maximum call stack", "call stack size exceeded"},
       "Infinite recursion: a function calls itself (directly, or via the render loop) with no base case. "
       "The game loop must schedule the next frame with requestAnimationFrame(loop) and never call loop, "
       "update or draw inside its own body; every recursive function needs a base case. Timers and event "
       "handlers must not call the function that set them up."},
      {{"unexpected token", "unexpected end of input", "missing ) after", "missing } after"},
       "SyntaxError: the script does not parse, so NOTHING runs. Re-balance every brace, bracket and "
       "parenthesis, remove leftover or duplicated lines, and complete each statement. Look at the line the "
       "error names and the lines just above it: an unclosed string, a missing comma in an object literal "
       "or a stray } is the usual cause."},
      {{"reading 'getcontext'", "reading \"getcontext\"", "getcontext' of null", "null (reading 'getcontext"},
       "Your canvas was null when you called getContext('2d'). Put a real <canvas> element with the exact "
       "id in the HTML, and run the set-up after the DOM is parsed (the script at the end of the body, or "
       "inside a DOMContentLoaded listener). Look the canvas up once and keep its context in one variable: "
       "const canvas = document.getElementById('game'); const ctx = canvas.getContext('2d');. A canvas made "
       "from script must be appended to the page before it is drawn on, and no lookup may ask for an id the "
       "markup does not have."},
      {{"set properties of null", "set properties of undefined", "null (setting", "undefined (setting"},
       "An element you looked up is null, then you wrote to it (its textContent, innerHTML, style or "
       "value). Give every element the script updates a literal id in the HTML, and look it up with exactly "
       "the same literal, for example document.getElementById('score') for <span id=\"score\">. Never build "
       "ids from display names with template literals such as getElementById(`${name}-count`): names "
       "change, carry spaces or capitals, and the lookup then returns null without a word. Use real CSS "
       "selectors with querySelector (#score, .card, [data-role=\"total\"]), not a bare word. Run the set-up "
       "after the DOM exists: put the script at the end of the body or inside a DOMContentLoaded listener, "
       "so the elements are there when it runs. Look each element up once and keep it in a constant instead "
       "of searching again every frame, and keep the HTML and the script in step when an element is "
       "renamed. Guard a lookup that may legitimately be missing (if (el) el.textContent = ...) rather than "
       "writing to it blindly."},
      {{"has already been declared", "already been declared"},
       "You declared the SAME identifier more than once at the top level. Delete all but one declaration of "
       "each duplicated name and make the remaining one do what both did. Such duplicates usually come from "
       "an edit that pasted a new version of a block without removing the old one: find every let, const, "
       "function and class of the name the error gives, keep the most complete definition, and turn the "
       "others into plain assignments or remove them. Two inline scripts of one page share the top level "
       "too."},
      {{"canvas renders blank", "blank canvas", "renders nothing", "single uniform colour"},
       "Nothing is being drawn: make sure the canvas/context path succeeds, the loop actually calls draw "
       "each frame, and each frame paints visible non-background pixels."},
      {{"no response to input", "game loop not running", "loop never starts", "loop not started",
        "game_not_sustained_playable", "instant_terminal", "sustained_motion_static"},
       "Your loop/input timing is broken. Drive drawing with requestAnimationFrame but throttle state "
       "movement by elapsed time or a fixed tick; keep one live state object; reset terminal flags on "
       "restart; handlers mutate the state the loop reads. Never start a second loop for the same state."},
      {{"cannot read properties of undefined", "cannot read properties of null", "reading 'x'"},
       "A live state/object path is missing at runtime. Initialise every object and array before the first "
       "frame reads it, keep the object shape consistent, and guard optional DOM nodes."},
      {{" is not defined"},
       "You referenced an identifier before defining it. Declare it at the top level of the script, not "
       "inside init, DOMContentLoaded, window.onload or handlers. A let or const inside a function is "
       "invisible outside it: move shared state to the top level with a starting value."},
  };
  const std::string lower = text::ascii_lower(failure);
  for (const auto& [patterns, hint] : kRows)
    for (auto p : patterns)
      if (text::contains(lower, p)) return std::string(hint);
  return std::nullopt;
}

std::string known_fix_hint_block(std::string_view failure) {
  auto hint = known_fix_hint(failure);
  return hint ? "Known-fix repair hint:\n" + *hint + "\n\n" : std::string();
}

}  // namespace sivo::operator_::builder
