#include "operator/tools/component_library.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "screens/tool_output_caps.h"

namespace sivo::operator_ {

namespace {

using nlohmann::json;

const std::array<UiComponent, 15> kLibrary = {{
    {"immersive-hero",
     "Immersive visual hero",
     {"hero", "landing", "product", "portfolio", "brand", "image", "video"},
     "A first viewport needs to sell a place, product, portfolio, or cinematic concept.",
     "Use a real/generated bitmap, not a decorative gradient. Leave a hint of the next section visible.",
     "<section class=\"hero\"><img class=\"hero-media\" src=\"images/hero.png\" alt=\"\"><div "
     "class=\"hero-copy\"><h1>Name of the place</h1><p>One sentence that says why it matters.</p><a "
     "class=\"hero-cta\" href=\"#next\">Explore</a></div></section>",
     ".hero{position:relative;min-height:88vh;display:grid;align-items:end;overflow:hidden;color:#fff}"
     ".hero-media{position:absolute;inset:0;width:100%;height:100%;object-fit:cover}"
     ".hero-copy{position:relative;padding:clamp(1.5rem,5vw,4rem);max-width:40rem;background:linear-gradient("
     "transparent,rgba(0,0,0,.55))}.hero-cta{display:inline-block;margin-top:1rem;padding:.7rem 1.2rem;"
     "border-radius:8px;background:#fff;color:#111;text-decoration:none}"},
    {"proof-card-grid",
     "Proof card grid",
     {"features", "cards", "services", "benefits", "pricing", "grid"},
     "The page needs scannable feature or service blocks without nested cards.",
     "Cards are for repeated items only. Keep radius <= 8px and avoid card-in-card layouts.",
     "<ul class=\"proof-grid\"><li class=\"proof\"><h3>Fast set-up</h3><p>Ready in one "
     "afternoon.</p></li><li "
     "class=\"proof\"><h3>Clear prices</h3><p>One plan, no surprises.</p></li><li class=\"proof\"><h3>Real "
     "support</h3><p>People who answer.</p></li></ul>",
     ".proof-grid{list-style:none;margin:0;padding:0;display:grid;gap:1rem;grid-template-columns:repeat(auto-"
     "fit,minmax(14rem,1fr))}.proof{border:1px solid "
     "#e3e3e3;border-radius:8px;padding:1.1rem;background:#fff}"
     ".proof h3{margin:0 0 .4rem;font-size:1.05rem}.proof p{margin:0;color:#555}"},
    {"data-artifact-shell",
     "Data artifact shell",
     {"map", "table", "spreadsheet", "dashboard", "tracker", "research", "sources"},
     "Research output needs previewable files, sources, and a concise final explanation.",
     "Use for map/spreadsheet/doc bundles. Always include source/caveat notes and download links.",
     "<main class=\"artifact\"><header><h1>Findings</h1><a href=\"data.csv\" download>Download "
     "CSV</a></header>"
     "<div "
     "class=\"artifact-preview\"><table><thead><tr><th>Item</th><th>Value</th></tr></thead><tbody></tbody>"
     "</table></div><footer class=\"sources\">Sources and caveats</footer></main>",
     ".artifact{display:grid;gap:1rem;max-width:64rem;margin:0 auto;padding:1rem}.artifact "
     "header{display:flex;"
     "justify-content:space-between;align-items:center}.artifact-preview{overflow:auto;border:1px solid #ddd;"
     "border-radius:8px}.artifact table{border-collapse:collapse;width:100%}.artifact th,.artifact "
     "td{padding:"
     ".5rem;border-bottom:1px solid #eee;text-align:left}.sources{font-size:.85rem;color:#666}"},
    {"chat-native-artifact-split",
     "Chat-native preview/code artifact",
     {"artifact", "chatgpt", "preview", "code", "download", "open", "map", "spreadsheet", "html", "bundle"},
     "A user asks for a self-contained map, app, game, spreadsheet, document, or visual build that should be "
     "usable directly from chat.",
     "Show the working preview first, keep the code one tab away, make every file downloadable and keep the "
     "proof chips (checked, sources, size) visible.",
     "<div class=\"split\"><nav class=\"split-tabs\"><button class=\"is-on\">Preview</button><button>Code"
     "</button><a href=\"index.html\" download>Download</a></nav><iframe class=\"split-view\" "
     "src=\"index.html\" "
     "title=\"Preview\"></iframe><p class=\"chips\"><span>checked</span><span>1 file</span></p></div>",
     ".split{display:grid;grid-template-rows:auto 1fr auto;height:80vh;border:1px solid "
     "#ddd;border-radius:10px;"
     "overflow:hidden}.split-tabs{display:flex;gap:.5rem;padding:.5rem;background:#f6f6f6}.split-tabs "
     ".is-on{font-weight:600}.split-view{width:100%;height:100%;border:0}.chips{display:flex;gap:.4rem;"
     "margin:0;"
     "padding:.5rem}.chips span{font-size:.75rem;padding:.15rem .5rem;border-radius:999px;background:#eef}"},
    {"design-brief-board",
     "Mockup-before-code design brief",
     {"mockup", "stitch", "nano", "banana", "figma", "brief", "style", "tokens", "reference"},
     "A UI task needs a concrete visual direction before writing code.",
     "Use this as a compact pre-code note, then generate images/assets and code against it.",
     "<aside class=\"brief\"><h2>Direction</h2><dl><dt>Mood</dt><dd>calm, bright, handmade</dd><dt>Type</dt>"
     "<dd>serif headings, sans body</dd><dt>Colour</dt><dd><span class=\"swatch\" style=\"--c:#234\"></span>"
     "<span class=\"swatch\" style=\"--c:#e8d9c4\"></span></dd></dl><img src=\"images/mockup.png\" "
     "alt=\"Mock-up\"></aside>",
     ".brief{display:grid;gap:.75rem;padding:1rem;border:1px dashed #bbb;border-radius:8px;max-width:28rem}"
     ".brief dl{display:grid;grid-template-columns:6rem 1fr;gap:.3rem;margin:0}.brief dt{color:#777}"
     ".brief dd{margin:0}.swatch{display:inline-block;width:1.2rem;height:1.2rem;border-radius:4px;"
     "background:var(--c);margin-right:.3rem}.brief img{width:100%;border-radius:6px}"},
    {"scroll-3d-story",
     "Scroll-linked 3D story",
     {"3d", "three", "scroll", "parallax", "animation", "motion", "game", "cinematic"},
     "The user asks for a 3D website, interactive story, product flythrough, or scroll animation.",
     "Use Three.js for 3D. Verify nonblank canvas pixels and desktop/mobile framing before final.",
     "<div class=\"story\"><canvas id=\"scene\" class=\"story-canvas\"></canvas><section class=\"beat\"><h2>"
     "Chapter one</h2></section><section class=\"beat\"><h2>Chapter two</h2></section><section "
     "class=\"beat\">"
     "<h2>Chapter three</h2></section></div>",
     ".story{position:relative}.story-canvas{position:sticky;top:0;width:100%;height:100vh;display:block}"
     ".beat{min-height:100vh;display:flex;align-items:center;padding:0 "
     "8vw;position:relative;margin-top:-100vh}"
     ".beat:first-of-type{margin-top:-100vh}.beat h2{font-size:clamp(2rem,6vw,4.5rem);color:#fff;"
     "text-shadow:0 2px 12px rgba(0,0,0,.5)}"},
    {"studio-dashboard",
     "Quiet studio dashboard",
     {"dashboard", "saas", "admin", "crm", "settings", "operator", "workbench"},
     "Operational tools need dense, calm, repeatedly usable interfaces.",
     "Avoid hero/marketing composition for tools. Prioritize scanability, alignment, and clear status.",
     "<div class=\"dash\"><aside class=\"dash-nav\"><a class=\"is-on\" href=\"#\">Overview</a><a "
     "href=\"#\">Jobs</a><a href=\"#\">Settings</a></aside><main "
     "class=\"dash-main\"><header><h1>Overview</h1>"
     "<span class=\"status ok\">All running</span></header><table class=\"dash-table\"></table></main></div>",
     ".dash{display:grid;grid-template-columns:13rem 1fr;min-height:100vh;font-size:.92rem}.dash-nav{display:"
     "flex;flex-direction:column;gap:.2rem;padding:1rem;background:#f5f5f4;border-right:1px solid #e5e5e5}"
     ".dash-nav a{padding:.45rem .6rem;border-radius:6px;color:#333;text-decoration:none}.dash-nav .is-on{"
     "background:#e7e5e4}.dash-main{padding:1.25rem}.dash-main "
     "header{display:flex;justify-content:space-between;"
     "align-items:center}.status.ok{color:#166534}"},
    {"gallery-detail",
     "Gallery with detail rail",
     {"gallery", "portfolio", "images", "products", "case study", "visual"},
     "A visual set needs thumbnails plus one larger explainable selection.",
     "On mobile, move the rail below the image and keep touch targets >= 44px.",
     "<div class=\"gallery\"><figure class=\"gallery-main\"><img src=\"images/one.png\" alt=\"Selected "
     "work\">"
     "<figcaption>Title and one line about it</figcaption></figure><div class=\"gallery-rail\"><button><img "
     "src=\"images/one.png\" alt=\"\"></button><button><img src=\"images/two.png\" "
     "alt=\"\"></button></div></div>",
     ".gallery{display:grid;grid-template-columns:1fr 7rem;gap:1rem}.gallery-main "
     "img{width:100%;border-radius:"
     "8px}.gallery-rail{display:flex;flex-direction:column;gap:.5rem}.gallery-rail button{min-height:44px;"
     "padding:0;border:2px solid transparent;border-radius:6px;background:none}.gallery-rail img{width:100%;"
     "display:block;border-radius:4px}@media(max-width:640px){.gallery{grid-template-columns:1fr}.gallery-"
     "rail{"
     "flex-direction:row;overflow-x:auto}}"},
    {"conversion-form",
     "Clean conversion form",
     {"form", "signup", "contact", "checkout", "lead", "email"},
     "The user needs a contact/signup/booking flow that feels trustworthy.",
     "Include inline validation states and never hide failure behind vague text.",
     "<form class=\"convert\" novalidate><label>Email<input type=\"email\" name=\"email\" required></label>"
     "<p class=\"hint\">We only write about your booking.</p><button type=\"submit\">Book a table</button><p "
     "class=\"form-error\" role=\"alert\" hidden>Please enter a valid email address.</p></form>",
     ".convert{display:grid;gap:.6rem;max-width:24rem}.convert label{display:grid;gap:.3rem;font-weight:600}"
     ".convert input{padding:.6rem .7rem;border:1px solid #ccc;border-radius:6px;font:inherit}.convert "
     "input:invalid:focus{border-color:#b91c1c}.convert button{padding:.7rem;border:0;border-radius:6px;"
     "background:#111;color:#fff;font:inherit}.hint{margin:0;font-size:.85rem;color:#666}.form-error{color:"
     "#b91c1c;margin:0}"},
    {"source-caveat-report",
     "Source and caveat report",
     {"sources", "report", "research", "caveat", "university", "evidence", "citations"},
     "A research answer needs to be useful, honest, and auditable.",
     "Separate facts, estimates, and caveats. For current data, cite sources and dates.",
     "<article class=\"report\"><h1>Question</h1><section><h2>Facts</h2><p>…<sup><a "
     "href=\"#s1\">1</a></sup></p>"
     "</section><section><h2>Estimates</h2><p>…</p></section><section "
     "class=\"caveats\"><h2>Caveats</h2><p>…</p>"
     "</section><ol class=\"cites\"><li id=\"s1\">Source, date</li></ol></article>",
     ".report{max-width:44rem;margin:0 auto;padding:1rem;line-height:1.6}.report h2{font-size:1.1rem;"
     "margin-top:1.5rem}.caveats{border-left:3px solid #d97706;padding-left:.8rem;background:#fffbeb}.cites{"
     "font-size:.85rem;color:#555}.report sup a{text-decoration:none}"},
    {"shadcn-button",
     "shadcn-style button set",
     {"button", "cta", "shadcn", "primary", "secondary", "ghost", "action", "control"},
     "Any clickable action needs a clean, accessible, consistent button (primary/secondary/ghost).",
     "Keep one primary action per view. Always keep the focus-visible ring for keyboard users.",
     "<div class=\"btn-row\"><button class=\"btn btn-primary\">Save</button><button class=\"btn "
     "btn-secondary\">Preview</button><button class=\"btn btn-ghost\">Cancel</button></div>",
     ".btn-row{display:flex;gap:.5rem}.btn{display:inline-flex;align-items:center;height:2.5rem;padding:0 "
     "1rem;"
     "border-radius:6px;border:1px solid transparent;font:500 .9rem/1 system-ui;cursor:pointer}.btn:focus-"
     "visible{outline:2px solid #2563eb;outline-offset:2px}.btn-primary{background:#18181b;color:#fff}"
     ".btn-secondary{background:#f4f4f5;color:#18181b}.btn-ghost{background:transparent;color:#18181b}"
     ".btn-ghost:hover{background:#f4f4f5}"},
    {"shadcn-card",
     "shadcn-style card",
     {"card", "panel", "surface", "shadcn", "container", "tile", "section"},
     "Content needs a contained surface with header, body, and optional footer action.",
     "Radius 12px, single border, no nested cards. Footer only when there is a real action.",
     "<div class=\"card\"><div class=\"card-head\"><h3>Weekly plan</h3><p>Three sessions left</p></div><div "
     "class=\"card-body\"><p>Tuesday, Thursday and Saturday at 7.</p></div><div class=\"card-foot\"><button "
     "class=\"btn\">Open plan</button></div></div>",
     ".card{border:1px solid #e4e4e7;border-radius:12px;background:#fff;max-width:22rem}.card-head{padding:"
     "1rem 1rem .25rem}.card-head h3{margin:0;font-size:1rem}.card-head p{margin:.2rem 0 0;color:#71717a;"
     "font-size:.85rem}.card-body{padding:.5rem 1rem}.card-foot{padding:.75rem 1rem;border-top:1px solid "
     "#f4f4f5;display:flex;justify-content:flex-end}"},
    {"shadcn-dialog",
     "shadcn-style dialog/modal",
     {"dialog", "modal", "popup", "shadcn", "overlay", "confirm", "sheet"},
     "A focused task or confirmation must interrupt the flow with an accessible overlay.",
     "Use the native <dialog> for free focus-trap + Esc. Real keyboard/backdrop dismissal, not a fake div.",
     "<dialog id=\"confirm\" class=\"dialog\"><form method=\"dialog\"><h2>Delete this list?</h2><p>This "
     "cannot "
     "be undone.</p><menu><button value=\"cancel\">Cancel</button><button value=\"ok\" "
     "class=\"danger\">Delete</button></menu></form></dialog>",
     ".dialog{border:1px solid #e4e4e7;border-radius:12px;padding:1.25rem;max-width:26rem;box-shadow:0 10px "
     "30px rgba(0,0,0,.15)}.dialog::backdrop{background:rgba(0,0,0,.45)}.dialog h2{margin:0 0 "
     ".4rem;font-size:"
     "1.1rem}.dialog menu{display:flex;justify-content:flex-end;gap:.5rem;padding:0;margin:1rem 0 0}"
     ".dialog .danger{background:#b91c1c;color:#fff;border:0;border-radius:6px;padding:.5rem .9rem}"},
    {"shadcn-field",
     "shadcn-style input field",
     {"input", "field", "form", "label", "shadcn", "text", "email", "search"},
     "A form needs a labelled, accessible input with a focus ring and helper text.",
     "Always pair the input with a real <label>. Keep helper/error text in the field, not a tooltip.",
     "<div class=\"field\"><label for=\"q\">Search recipes</label><input id=\"q\" type=\"search\" "
     "placeholder=\"Pasta, soup…\" aria-describedby=\"q-help\"><p id=\"q-help\" class=\"field-help\">Type at "
     "least two letters.</p></div>",
     ".field{display:grid;gap:.35rem;max-width:22rem}.field label{font:500 .875rem system-ui}.field input{"
     "height:2.5rem;padding:0 .75rem;border:1px solid #d4d4d8;border-radius:6px;font:inherit}.field "
     "input:focus-visible{outline:2px solid #2563eb;outline-offset:1px}.field-help{margin:0;font-size:.8rem;"
     "color:#71717a}"},
    {"shadcn-tabs",
     "shadcn-style tabs",
     {"tabs", "tab", "segmented", "shadcn", "switcher", "nav", "toggle"},
     "Peer views need switching without navigating away (settings, panels, sections).",
     "Wire aria-selected + a single visible panel. Toggle .is-on; keep keyboard arrow support if time "
     "allows.",
     "<div class=\"tabs\"><div role=\"tablist\"><button role=\"tab\" aria-selected=\"true\" "
     "class=\"is-on\">Account</button><button role=\"tab\" "
     "aria-selected=\"false\">Password</button></div><div "
     "role=\"tabpanel\">Account settings</div><div role=\"tabpanel\" hidden>Password settings</div></div>",
     ".tabs "
     "[role=tablist]{display:inline-flex;gap:.25rem;padding:.25rem;border-radius:8px;background:#f4f4f5}"
     ".tabs [role=tab]{border:0;background:none;padding:.4rem .8rem;border-radius:6px;font:500 .875rem "
     "system-ui;cursor:pointer}.tabs [role=tab].is-on{background:#fff;box-shadow:0 1px 2px rgba(0,0,0,.08)}"
     ".tabs [role=tabpanel]{padding:1rem 0}"},
}};

std::string search_text_of(const UiComponent& c) {
  std::string textual = std::string(c.id) + " " + std::string(c.title) + " " + std::string(c.use_when) + " " +
                        std::string(c.notes);
  for (const std::string_view tag : c.tags) textual += " " + std::string(tag);
  return text::ascii_lower(textual);
}

std::vector<std::string> query_words(std::string_view lowered) {
  std::vector<std::string> words;
  std::string word;
  auto close = [&] {
    if (word.size() >= 2) words.push_back(word);
    word.clear();
  };
  for (const char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      word += c;
    else
      close();
  }
  close();
  return words;
}

uint64_t limit_of(const json& args) {
  const auto it = args.is_object() ? args.find("limit") : args.end();
  if (it == args.end() || !it->is_number_integer()) return 4;
  if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return 4;
  return it->get<uint64_t>();
}

}  // namespace

std::span<const UiComponent> ui_component_library() { return kLibrary; }

uint32_t ui_component_score(const UiComponent& component, std::string_view query) {
  const std::string whole = text::ascii_lower(text::trim(query));
  const std::string haystack = search_text_of(component);
  uint32_t score = 0;
  for (const std::string& word : query_words(whole))
    if (haystack.find(word) != std::string::npos) score += 4;
  if (!whole.empty() && haystack.find(whole) != std::string::npos) score += 8;
  return score;
}

std::string run_search_components(const json& args) {
  const std::string query(text::trim(args.is_object() && args.contains("query") && args["query"].is_string()
                                         ? std::string_view(args["query"].get_ref<const std::string&>())
                                         : std::string_view()));
  const uint64_t limit = limit_of(args);
  const size_t n = limit == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(limit, 6));
  std::vector<std::pair<uint32_t, const UiComponent*>> ranked;
  for (const UiComponent& c : kLibrary) ranked.emplace_back(ui_component_score(c, query), &c);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second->id < b.second->id;
  });
  auto entry = [](const UiComponent& c, uint32_t score) {
    return json{{"id", c.id},     {"title", c.title}, {"score", score},  {"use_when", c.use_when},
                {"html", c.html}, {"css", c.css},     {"notes", c.notes}};
  };
  json results = json::array();
  for (const auto& [score, c] : ranked) {
    if (results.size() >= n || score == 0) break;
    results.push_back(entry(*c, score));
  }
  if (results.empty())
    for (size_t i = 0; i < n && i < kLibrary.size(); ++i) results.push_back(entry(kLibrary[i], 0));
  const json answer = {
      {"source", "Sivo local component library (21st-style offline patterns)"},
      {"query", query},
      {"results", std::move(results)},
      {"instruction",
       "Adapt these patterns to the user's domain; do not paste blindly. Validate and screenshot "
       "the finished UI."}};
  return screens::truncate_tool_output(answer.dump(2, ' ', false, json::error_handler_t::replace), false);
}

}  // namespace sivo::operator_
