#include "media/image/exact_layout.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "core/html_text.h"
#include "core/process.h"
#include "core/text.h"
#include "media/image/prompt_tests.h"
#include "media/ops/media_files.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Palette {
  const char* body_class;
  std::array<const char*, 9> values;  // bg, bg-alt, panel, panel-alt, text, muted, accent, accent-alt, border
};

constexpr std::array<const char*, 9> kPaletteNames = {"bg",   "bg-alt", "panel",      "panel-alt", "text",
                                                      "muted", "accent", "accent-alt", "border"};

Palette palette_for(std::string_view lower) {
  if (prompt_contains_any_term(lower, {"dark", "midnight", "neon", "cyberpunk"}))
    return {"dark",
            {"#07111f", "#102443", "rgba(9, 18, 35, 0.78)", "rgba(15, 25, 48, 0.92)", "#f3f7ff", "#9fb2d1",
             "#34d399", "#38bdf8", "rgba(120, 151, 202, 0.24)"}};
  if (prompt_contains_any_term(lower, {"finance", "bank", "analytics", "saas"}))
    return {"light",
            {"#eef8f2", "#d6efe1", "rgba(255, 255, 255, 0.86)", "rgba(245, 252, 248, 0.96)", "#0f172a", "#5f6f86",
             "#059669", "#0ea5a4", "rgba(5, 150, 105, 0.16)"}};
  if (prompt_contains_any_term(lower, {"music", "creative", "fashion", "editorial"}))
    return {"light",
            {"#fff6eb", "#ffe3cf", "rgba(255, 255, 255, 0.84)", "rgba(255, 249, 243, 0.96)", "#1f2937", "#6b7280",
             "#f97316", "#ef4444", "rgba(249, 115, 22, 0.16)"}};
  return {"light",
          {"#edf4ff", "#dbeafe", "rgba(255, 255, 255, 0.84)", "rgba(248, 250, 255, 0.96)", "#0f172a", "#64748b",
           "#2563eb", "#06b6d4", "rgba(37, 99, 235, 0.14)"}};
}

// The rules of every class the templates use; the custom properties come first from the palette.
constexpr std::string_view kStyle = R"css(
*{box-sizing:border-box;margin:0;padding:0}
html,body{width:100%;height:100%;overflow:hidden}
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;color:var(--text);
background:radial-gradient(circle at 18% 12%,color-mix(in srgb,var(--accent) 28%,transparent),transparent 42%),
radial-gradient(circle at 86% 84%,color-mix(in srgb,var(--accent-alt) 26%,transparent),transparent 46%),
linear-gradient(160deg,var(--bg),var(--bg-alt))}
.page{width:100vw;height:100vh;padding:4vh 4vw;display:flex;gap:2.4vw}
h1{font-size:clamp(26px,4.6vw,68px);line-height:1.05;letter-spacing:-0.02em;margin:.6rem 0}
p{color:var(--muted);font-size:clamp(14px,1.5vw,21px);line-height:1.45;max-width:40em}
.eyebrow{display:inline-block;color:var(--accent);font-weight:700;letter-spacing:.14em;text-transform:uppercase;font-size:13px}
.button-row{display:flex;gap:12px;margin-top:1.6rem;flex-wrap:wrap}
.primary-btn,.ghost-btn{border-radius:999px;padding:12px 24px;font-size:15px;font-weight:650;font-family:inherit;min-height:44px}
.primary-btn{background:linear-gradient(120deg,var(--accent),var(--accent-alt));color:#fff;border:0}
.ghost-btn{background:var(--panel-alt);color:var(--text);border:1px solid var(--border)}
.ghost-btn.small{padding:8px 16px;font-size:13px;min-height:34px}
.brand,.auth-brand{font-weight:800;font-size:20px;letter-spacing:.02em}
.window,.auth-panel,.slide-panel,.poster-panel,.sidebar,.chart-card,.table-card,.stat-card,.card,.poster-card,.slide-card,.glass-card{
background:var(--panel);border:1px solid var(--border);border-radius:22px;box-shadow:0 24px 60px rgba(15,23,42,.14)}
.landing-shell{flex-direction:column}
.window{flex:1;display:flex;flex-direction:column;padding:18px 28px}
.topbar{display:flex;align-items:center;gap:22px;padding-bottom:14px;border-bottom:1px solid var(--border)}
.traffic{display:flex;gap:7px}.traffic span{width:12px;height:12px;border-radius:50%;background:var(--border)}
.nav{display:flex;gap:20px;margin-left:auto}.nav-item{color:var(--muted);font-size:14px;font-weight:600}
.hero{flex:1;display:flex;gap:3vw;align-items:center}
.hero-copy{flex:1.1}.hero-side{flex:1;position:relative}
.hero-note{margin-top:1.2rem;color:var(--muted);font-size:13px}
.glow{position:absolute;inset:-10%;background:radial-gradient(circle,color-mix(in srgb,var(--accent) 22%,transparent),transparent 60%)}
.cards-grid{position:relative;display:grid;grid-template-columns:repeat(auto-fit,minmax(150px,1fr));gap:14px}
.card,.poster-card,.slide-card{padding:18px}
.card-label,.stat-label,.section-title,.mini-title{font-weight:700;font-size:14px;color:var(--muted);text-transform:uppercase;letter-spacing:.08em}
.card-value,.stat-value{font-size:clamp(20px,2.2vw,34px);font-weight:800;margin:.4rem 0}
.card-copy,.mini-copy{color:var(--muted);font-size:13px;line-height:1.4;margin-bottom:.8rem}
.dashboard-shell{gap:2vw}
.sidebar{width:18vw;min-width:150px;padding:24px;display:flex;flex-direction:column;gap:22px}
.sidebar-group{display:flex;flex-direction:column;gap:12px}.sidebar-group .nav-item{font-size:15px}
.sidebar-footer{margin-top:auto}
.dashboard-main{flex:1;display:flex;flex-direction:column;gap:2vh}
.dashboard-top{display:flex;align-items:flex-end;justify-content:space-between;gap:20px}
.stats-grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(160px,1fr));gap:14px}
.stat-card{padding:18px}.stat-delta{color:var(--accent);font-weight:650;font-size:13px}
.dashboard-grid{flex:1;display:grid;grid-template-columns:1.4fr 1fr;gap:14px;min-height:0}
.chart-card,.table-card{padding:20px;display:flex;flex-direction:column;gap:14px}
.bars{flex:1;display:flex;align-items:flex-end;gap:10px;min-height:80px}
.bars span{flex:1;border-radius:10px 10px 4px 4px;background:linear-gradient(180deg,var(--accent),var(--accent-alt))}
.table-head,.table-row{display:grid;grid-template-columns:1.4fr 1fr 1fr;gap:8px;padding:10px 0;border-bottom:1px solid var(--border);font-size:14px}
.table-head{color:var(--muted);font-weight:700}
.auth-shell{align-items:stretch}
.auth-panel{flex:1;padding:5vh 4vw;display:flex;flex-direction:column;justify-content:center}
.auth-fields{display:flex;flex-direction:column;gap:14px;margin-top:1.4rem;max-width:460px}
.field{display:flex;flex-direction:column;gap:6px;font-weight:650;font-size:14px}
.field-input{height:46px;border-radius:12px;border:1px solid var(--border);background:var(--panel-alt)}
.auth-side{flex:1;position:relative;border-radius:22px;overflow:hidden;display:flex;align-items:flex-end;padding:4vw}
.mesh{position:absolute;border-radius:50%;filter:blur(10px)}
.mesh.one{width:60%;height:60%;top:8%;left:10%;background:color-mix(in srgb,var(--accent) 45%,transparent)}
.mesh.two{width:50%;height:50%;bottom:6%;right:6%;background:color-mix(in srgb,var(--accent-alt) 45%,transparent)}
.glass-card{position:relative;padding:22px;max-width:340px}
.slide-shell,.poster-shell{align-items:stretch}
.slide-panel{flex:1;display:flex;gap:3vw;padding:5vh 4vw}
.slide-copy{flex:1.3;display:flex;flex-direction:column;justify-content:center}
.proof-grid{display:flex;flex-direction:column;gap:12px;margin-top:1.2rem}
.proof-point{display:flex;align-items:center;gap:12px;font-size:clamp(14px,1.5vw,20px);font-weight:600}
.proof-dot{width:12px;height:12px;border-radius:50%;background:var(--accent);flex:none}
.slide-side{flex:1;display:flex;flex-direction:column;justify-content:center;gap:16px}
.poster-panel{flex:1;position:relative;overflow:hidden;display:flex;flex-direction:column;justify-content:space-between;padding:5vh 4vw}
.poster-noise{position:absolute;inset:0;opacity:.35;background:repeating-linear-gradient(45deg,var(--border) 0 2px,transparent 2px 9px)}
.poster-copy{position:relative}
.poster-tags{display:flex;gap:10px;flex-wrap:wrap;margin-top:1rem}
.poster-tag{padding:7px 14px;border-radius:999px;background:var(--panel-alt);border:1px solid var(--border);font-weight:700;font-size:13px}
.poster-grid{position:relative;display:grid;grid-template-columns:repeat(auto-fit,minmax(160px,1fr));gap:14px}
@media (max-width:760px){.page{padding:3vh 3vw}.hero,.slide-panel{flex-direction:column}.sidebar{display:none}.dashboard-grid{grid-template-columns:1fr}}
)css";

std::string esc(std::string_view text) { return html::escape_html(text); }

template <class Fragment>
std::string each(const std::vector<std::string>& texts, Fragment fragment) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) out += fragment(i, esc(texts[i]));
  return out;
}

const char* nth(size_t i, const char* first, const char* second, const char* rest) {
  return i == 0 ? first : i == 1 ? second : rest;
}

struct PageTexts {
  std::string eyebrow, title, subtitle, primary, secondary, note;
};

std::string landing_page(const ExactLayoutPlan& plan, const PageTexts& t) {
  const std::string nav = each(plan.navigation, [](size_t, const std::string& s) {
    return fmt::format("<span class=\"nav-item\">{}</span>", s);
  });
  const std::string cards = each(plan.cards, [](size_t i, const std::string& s) {
    return fmt::format(
        "<article class=\"card\"><div class=\"card-label\">{}</div><div class=\"card-value\">{}</div>"
        "<div class=\"card-copy\">Fast turnarounds, readable layouts, and clean handoff for your team.</div>"
        "<button class=\"ghost-btn\">Choose</button></article>",
        s, nth(i, "$29/mo", "$99/mo", "Custom"));
  });
  return fmt::format(
      "<main class=\"page landing-shell\"><section class=\"window\"><header class=\"topbar\"><div class=\"traffic\">"
      "<span></span><span></span><span></span></div><div class=\"brand\">Sivo</div><nav class=\"nav\">{}</nav>"
      "</header><section class=\"hero\"><div class=\"hero-copy\"><div class=\"eyebrow\">{}</div><h1>{}</h1><p>{}</p>"
      "<div class=\"button-row\"><button class=\"primary-btn\">{}</button><button class=\"ghost-btn\">{}</button>"
      "</div><div class=\"hero-note\">{}</div></div><div class=\"hero-side\"><div class=\"glow\"></div>"
      "<div class=\"cards-grid\">{}</div></div></section></section></main>",
      nav, t.eyebrow, t.title, t.subtitle, t.primary, t.secondary, t.note, cards);
}

std::string dashboard_page(const ExactLayoutPlan& plan, const PageTexts& t) {
  const std::string nav = each(plan.navigation, [](size_t, const std::string& s) {
    return fmt::format("<span class=\"nav-item\">{}</span>", s);
  });
  const std::string stats = each(plan.cards, [](size_t i, const std::string& s) {
    return fmt::format(
        "<article class=\"stat-card\"><div class=\"stat-label\">{}</div><div class=\"stat-value\">{}</div>"
        "<div class=\"stat-delta\">+12.4% vs last week</div></article>",
        s, nth(i, "$184.6k", "8.4%", "94.2%"));
  });
  const std::string rows = each(plan.items, [](size_t i, const std::string& s) {
    return fmt::format("<div class=\"table-row\"><span>{}</span><span>{}</span><span>Healthy</span></div>", s,
                       nth(i, "42%", "31%", "27%"));
  });
  std::string bars;
  for (const char* h : {"44%", "56%", "68%", "74%", "82%", "72%", "88%"})
    bars += fmt::format("<span style=\"height:{}\"></span>", h);
  return fmt::format(
      "<main class=\"page dashboard-shell\"><aside class=\"sidebar\"><div class=\"brand\">Sivo</div>"
      "<div class=\"sidebar-group\">{}</div><div class=\"sidebar-footer\"><button class=\"ghost-btn small\">{}</button>"
      "</div></aside><section class=\"dashboard-main\"><header class=\"dashboard-top\"><div><div class=\"eyebrow\">{}"
      "</div><h1>{}</h1><p>{}</p></div><button class=\"primary-btn\">{}</button></header><section "
      "class=\"stats-grid\">{}</section><section class=\"dashboard-grid\"><article class=\"chart-card\"><div "
      "class=\"section-title\">Performance Trend</div><div class=\"bars\">{}</div></article><article "
      "class=\"table-card\"><div class=\"section-title\">Channel Mix</div><div class=\"table-head\"><span>Channel"
      "</span><span>Share</span><span>Status</span></div>{}</article></section></section></main>",
      nav, t.secondary, t.eyebrow, t.title, t.subtitle, t.primary, stats, bars, rows);
}

std::string auth_page(const ExactLayoutPlan& plan, const PageTexts& t) {
  const std::string fields = each(plan.items, [](size_t, const std::string& s) {
    return fmt::format("<label class=\"field\"><span>{}</span><div class=\"field-input\"></div></label>", s);
  });
  return fmt::format(
      "<main class=\"page auth-shell\"><section class=\"auth-panel\"><div class=\"auth-brand\">Sivo</div><div "
      "class=\"eyebrow\">{}</div><h1>{}</h1><p>{}</p><div class=\"auth-fields\">{}</div><div class=\"button-row\">"
      "<button class=\"primary-btn\">{}</button></div></section><aside class=\"auth-side\"><div class=\"mesh one\">"
      "</div><div class=\"mesh two\"></div><div class=\"glass-card\"><div class=\"mini-title\">Fast handoff</div>"
      "<div class=\"mini-copy\">{}</div></div></aside></main>",
      t.eyebrow, t.title, t.subtitle, fields, t.primary, t.note);
}

std::string slide_page(const ExactLayoutPlan& plan, const PageTexts& t) {
  const std::string proofs = each(plan.items, [](size_t, const std::string& s) {
    return fmt::format("<div class=\"proof-point\"><span class=\"proof-dot\"></span><span>{}</span></div>", s);
  });
  const std::string second = plan.secondary_action ? t.secondary : "Demo";
  return fmt::format(
      "<main class=\"page slide-shell\"><section class=\"slide-panel\"><div class=\"slide-copy\"><div "
      "class=\"eyebrow\">{}</div><h1>{}</h1><p>{}</p><div class=\"proof-grid\">{}</div><div class=\"button-row\">"
      "<button class=\"ghost-btn\">{}</button><button class=\"ghost-btn\">{}</button></div></div><aside "
      "class=\"slide-side\"><div class=\"slide-card stack-a\"><div class=\"card-label\">Why It Works</div><div "
      "class=\"card-value\">Readable hierarchy</div><div class=\"card-copy\">The layout feels like a polished keynote "
      "or project page instead of generated gibberish.</div></div><div class=\"slide-card stack-b\"><div "
      "class=\"card-label\">Output</div><div class=\"card-value\">Editable design</div><div class=\"card-copy\">"
      "Headlines, labels, and proof points stay clean enough to hand off or screenshot.</div></div></aside>"
      "</section></main>",
      t.eyebrow, t.title, t.subtitle, proofs, t.primary, second);
}

std::string poster_page(const ExactLayoutPlan& plan, const PageTexts& t) {
  const std::string tags = each(plan.items, [](size_t, const std::string& s) {
    return fmt::format("<span class=\"poster-tag\">{}</span>", s);
  });
  const std::string cards = each(plan.cards, [](size_t, const std::string& s) {
    return fmt::format(
        "<article class=\"poster-card\"><div class=\"card-label\">{}</div><div class=\"card-copy\">High-contrast "
        "design, readable typography, and strong hero composition.</div></article>",
        s);
  });
  return fmt::format(
      "<main class=\"page poster-shell\"><section class=\"poster-panel\"><div class=\"poster-noise\"></div><div "
      "class=\"poster-copy\"><div class=\"eyebrow\">{}</div><h1>{}</h1><p>{}</p><div class=\"poster-tags\">{}</div>"
      "<div class=\"button-row\"><button class=\"primary-btn\">{}</button><button class=\"ghost-btn\">{}</button>"
      "</div></div><div class=\"poster-grid\">{}</div></section></main>",
      t.eyebrow, t.title, t.subtitle, tags, t.primary, t.secondary, cards);
}

// The quoted texts of the prompt, in order: straight double quotes and typographic ones.
std::vector<std::string> quoted_texts(std::string_view prompt) {
  std::vector<std::string> out;
  std::string current;
  bool open = false;
  for (size_t i = 0; i < prompt.size();) {
    const bool straight = prompt[i] == '"';
    const bool left = prompt.substr(i).starts_with("\xe2\x80\x9c");
    const bool right = prompt.substr(i).starts_with("\xe2\x80\x9d");
    if (straight || left || right) {
      if (open) {
        if (const std::string_view t = text::trim(current); !t.empty()) out.emplace_back(t);
        current.clear();
      }
      open = !open;
      i += straight ? 1 : 3;
      continue;
    }
    if (open) current += prompt[i];
    ++i;
  }
  return out;
}

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The words after "called", "named" or "for" up to the next comma, full stop or "with", at most
// six words, their first letters raised.
std::optional<std::string> subject_of(std::string_view prompt) {
  const std::string lower = text::ascii_lower(prompt);
  for (std::string_view cue : {" called ", " named ", " for "}) {
    const size_t at = lower.find(cue);
    if (at == std::string::npos) continue;
    std::string_view rest = prompt.substr(at + cue.size());
    const size_t end = rest.find_first_of(",.;:!?\"");
    rest = rest.substr(0, end);
    std::vector<std::string> words;
    for (std::string_view w : words_of(rest)) {
      const std::string lw = text::ascii_lower(w);
      if (lw == "with" || lw == "that" || lw == "showing" || words.size() == 6) break;
      if (words.empty() && (lw == "a" || lw == "an" || lw == "the" || lw == "my" || lw == "our")) continue;
      std::string word(w);
      if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
      words.push_back(std::move(word));
    }
    if (!words.empty()) return fmt::format("{}", fmt::join(words, " "));
  }
  return std::nullopt;
}

std::optional<std::string> layout_kind(std::string_view lower) {
  if (prompt_contains_any_term(lower, {"login page", "sign in page", "sign up page", "login", "log in", "sign in",
                                       "sign up", "signup", "register page"}))
    return "auth";
  if (prompt_contains_any_term(lower, {"dashboard", "analytics", "admin panel", "control panel", "reporting screen",
                                       "data table"}))
    return "dashboard";
  if (prompt_contains_any_term(lower, {"presentation slide", "slide deck", "pitch deck", "keynote slide",
                                       "research slide", "conference slide", "title slide", "deck cover", "slide"}))
    return "slide";
  if (prompt_contains_any_term(lower, {"poster", "flyer", "conference poster", "event poster", "ad creative",
                                       "social post", "cover art", "album cover", "promo graphic"}))
    return "poster";
  if (prompt_contains_any_term(lower, {"landing page", "homepage", "web page", "website", "hero section",
                                       "pricing page", "marketing site", "product page", "app homepage", "saas ui",
                                       "app ui", "ui mockup", "interface"}))
    return "landing";
  return std::nullopt;
}

}  // namespace

bool prompt_wants_exact_layout(std::string_view prompt) {
  const std::string lower = text::ascii_lower(prompt);
  const bool names_layout = prompt_contains_any_term(
      lower, {"landing page", "homepage",         "web page",          "website",         "hero section",
              "pricing page", "marketing site",   "product page",      "app homepage",    "login page",
              "sign in page", "sign up page",     "dashboard",         "analytics",       "admin panel",
              "saas ui",      "app ui",           "ui mockup",         "interface",       "control panel",
              "reporting screen", "data table",   "presentation slide", "slide deck",     "pitch deck",
              "keynote slide", "research slide",  "conference slide",  "title slide",     "deck cover",
              "poster",       "flyer",            "conference poster", "event poster",    "ad creative",
              "social post",  "cover art",        "album cover",       "promo graphic"});
  if (!names_layout) return false;
  if (prompt_contains_any_term(lower, {"no text", "without text", "textless", "no words", "without words",
                                       "no lettering", "no labels", "no caption", "no captions", "no typography",
                                       "no logo", "no logos", "unbranded"}))
    return false;
  return lower.find('"') != std::string::npos || lower.find('\'') != std::string::npos ||
         prompt_contains_any_term(lower, {"text", "label", "logo", "poster", "headline", "caption", "button", "screen",
                                          "ui", "interface", "diagram", "infographic", "sign", "lettering",
                                          "typography"});
}

std::optional<ExactLayoutPlan> plan_exact_layout(std::string_view prompt) {
  const std::string lower = text::ascii_lower(prompt);
  const std::optional<std::string> kind = layout_kind(lower);
  if (!kind) return std::nullopt;
  ExactLayoutPlan plan;
  plan.kind = *kind;
  const std::vector<std::string> quoted = quoted_texts(prompt);
  const std::optional<std::string> subject = subject_of(prompt);
  struct Defaults {
    const char *title, *subtitle, *primary;
    std::vector<std::string> items, navigation, cards;
    std::optional<std::string> secondary;
  };
  const bool sign_up = prompt_contains_any_term(lower, {"sign up", "signup", "register"});
  const Defaults d =
      plan.kind == "auth"
          ? Defaults{sign_up ? "Create your account" : "Welcome back", "Sign in to pick up right where you left off.",
                     sign_up ? "Create account" : "Sign in", {"Email", "Password"}, {}, {}, std::nullopt}
      : plan.kind == "dashboard"
          ? Defaults{"Revenue Overview", "Every channel, one clear view of this week's performance.", "Export report",
                     {"Organic", "Paid Social", "Email"}, {"Overview", "Reports", "Customers", "Settings"},
                     {"Revenue", "Conversion", "Retention"}, "Log out"}
      : plan.kind == "slide"
          ? Defaults{"The Plan Ahead", "A clear story, readable proof and a confident close.", "Learn more",
                     {"Clear story", "Readable proof", "Confident close"}, {}, {}, std::nullopt}
      : plan.kind == "poster"
          ? Defaults{"Launch Night", "One evening of new work, live demos and the people who made them.",
                     "Get tickets", {"Live", "Limited seats", "Free entry"}, {}, {"Where", "When", "Who"},
                     "Learn more"}
          : Defaults{"Build faster with clarity", "Everything your team needs to plan, ship and grow, in one place.",
                     "Get started", {}, {"Product", "Pricing", "Customers", "Contact"},
                     {"Starter", "Pro", "Enterprise"}, "Book a demo"};
  plan.title = !quoted.empty() ? quoted[0] : subject.value_or(d.title);
  plan.subtitle = quoted.size() > 1 ? quoted[1] : d.subtitle;
  plan.items = quoted.size() > 2 ? std::vector<std::string>(quoted.begin() + 2, quoted.end()) : d.items;
  plan.primary_action = d.primary;
  plan.navigation = d.navigation;
  plan.cards = d.cards;
  plan.secondary_action = d.secondary;
  return plan;
}

bool exact_layout_requested(const json& body) {
  if (!body.is_object()) return false;
  for (const char* key : {"exact_layout", "browser_layout"})
    if (auto it = body.find(key); it != body.end() && it->is_boolean() && it->get<bool>()) return true;
  for (const char* key : {"engine", "layout_engine", "renderer"}) {
    const auto it = body.find(key);
    if (it == body.end()) continue;
    if (!it->is_string()) return false;
    std::string word = text::ascii_lower(text::trim(it->get<std::string>()));
    for (char& c : word)
      if (c == ' ' || c == '\t' || c == '-') c = '_';
    return word == "browser_layout" || word == "exact_layout" || word == "html_layout" || word == "chromium_layout";
  }
  return false;
}

std::string exact_layout_document(std::string_view prompt, const ExactLayoutPlan& plan) {
  const std::string lower = text::ascii_lower(prompt);
  const Palette palette = palette_for(lower);
  PageTexts t;
  t.eyebrow = prompt_contains_any_term(lower, {"automation", "agent", "workflow", "ai"}) ? "AI Workflow"
                                                                                        : "Product Design";
  t.note = prompt_contains_any_term(lower, {"minimal", "clean"})
               ? "Clean systems, premium clarity, and readable layout details."
               : "Cinematic gradients, crisp hierarchy, and production-ready interface polish.";
  t.title = esc(plan.title);
  t.subtitle = esc(plan.subtitle);
  t.primary = esc(plan.primary_action);
  t.secondary = esc(plan.secondary_action.value_or(""));
  std::string page;
  if (plan.kind == "auth")
    page = auth_page(plan, t);
  else if (plan.kind == "slide")
    page = slide_page(plan, t);
  else if (plan.kind == "poster")
    page = poster_page(plan, t);
  else if (plan.kind == "dashboard")
    page = dashboard_page(plan, t);
  else
    page = landing_page(plan, t);
  std::string root = ":root{";
  for (size_t i = 0; i < kPaletteNames.size(); ++i)
    root += fmt::format("--{}:{};", kPaletteNames[i], palette.values[i]);
  root += "}";
  return fmt::format(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><style>{}{}</style></head><body "
      "class=\"{}\">{}</body></html>",
      root, kStyle, palette.body_class, page);
}

std::string exact_layout_data_url(std::string_view document) {
  std::string out = "data:text/html;charset=utf-8,";
  constexpr std::string_view kKept = "(),-./:;=_~";
  for (unsigned char c : document) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       kKept.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Result<fs::path> render_exact_layout_image(std::string_view prompt, const ExactLayoutPlan& plan, uint32_t width,
                                           uint32_t height, const MediaFolderRoots& roots, const Env& env) {
  fs::path browser = "chromium";
  std::error_code ec;
  if (auto chosen = env::non_blank(env, "SIVO_CHROMIUM_PATH"); chosen && fs::is_regular_file(*chosen, ec)) {
    browser = *chosen;
  } else {
    for (const char* candidate :
         {"/snap/bin/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
      if (fs::exists(candidate, ec)) {
        browser = candidate;
        break;
      }
  }
  auto folder = ensure_media_output_dir(roots);
  if (!folder) return std::unexpected(folder.error());
  const fs::path output = *folder / make_unique_file_name(slugify_with_dashes("sivo_img") + "_" + plan.kind, "png");
  ProcessSpec spec;
  spec.program = browser;
  spec.args = {"--headless",
               "--disable-gpu",
               "--hide-scrollbars",
               "--no-sandbox",
               "--force-device-scale-factor=1",
               "--run-all-compositor-stages-before-draw",
               "--virtual-time-budget=1200",
               fmt::format("--window-size={},{}", std::clamp(width, 640u, 2048u), std::clamp(height, 640u, 2048u)),
               "--screenshot=" + output.string(),
               exact_layout_data_url(exact_layout_document(prompt, plan))};
  spec.allow_listed_env = true;
  spec.time_limit = std::chrono::seconds(90);
  auto run = run_process(spec);
  if (!run) return std::unexpected(run.error());
  if (run->timed_out) return std::unexpected(Error{browser.string() + " timed out"});
  if (run->exit_code != 0)
    return std::unexpected(Error{"browser layout render failed: " + std::string(text::trim(run->err))});
  if (!fs::is_regular_file(output, ec))
    return std::unexpected(Error{"browser layout render did not produce an output image"});
  return output;
}

}  // namespace sivo::media
