#include "operator/builder/landing_page_template.h"

#include <fmt/format.h>

#include <vector>

#include "core/html_text.h"
#include "core/text.h"
#include "operator/text/request/phrases.h"

namespace sivo::operator_::builder {

namespace {

constexpr LandingCopy kProductivity{
    "OrbitFlow AI", "AI productivity system", "Turn messy work into calm, visible progress.",
    "OrbitFlow brings tasks, notes, meetings, and follow-through into one adaptive workspace for fast-moving "
    "teams."};
constexpr LandingCopy kPortfolio{"Atelier One", "Portfolio platform",
                                 "A portfolio that feels crafted, not templated.",
                                 "Showcase work, case studies, and services inside a lightweight site that "
                                 "feels premium on every screen."};
constexpr LandingCopy kProduct{
    "Northstar", "Modern product site", "A sharper way to present your product online.",
    "Launch with a polished single-page website designed to explain value quickly and convert attention into "
    "action."};

// Everything above the hero's note: the head with its one style sheet, and the navigation.
constexpr std::string_view kHead = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{brand}</title>
<meta name="description" content="{body}">
<style>
:root {{
  --bg: #07111a;
  --panel: rgba(10, 22, 35, 0.82);
  --panel-strong: rgba(13, 28, 43, 0.95);
  --text: #e6f0f8;
  --muted: #96abc0;
  --mint: #44f0b3;
  --sky: #5cbcff;
  --gold: #ffd36f;
  --radius: 28px;
  --width: 1180px;
}}
*, *::before, *::after {{ box-sizing: border-box; }}
html {{ scroll-behavior: smooth; }}
body {{
  margin: 0;
  font-family: "Space Grotesk", "Segoe UI", sans-serif;
  color: var(--text);
  line-height: 1.6;
  background:
    radial-gradient(circle at 12% 8%, rgba(68, 240, 179, 0.18), transparent 38%),
    radial-gradient(circle at 88% 14%, rgba(92, 188, 255, 0.2), transparent 42%),
    linear-gradient(180deg, #07111a 0%, #0a1826 55%, #07111a 100%);
  min-height: 100vh;
}}
a {{ color: inherit; }}
.wrap {{ width: min(100% - 40px, var(--width)); margin: 0 auto; }}
.nav {{
  position: sticky; top: 0; z-index: 20;
  backdrop-filter: blur(16px); -webkit-backdrop-filter: blur(16px);
  background: rgba(7, 17, 26, 0.72);
  border-bottom: 1px solid rgba(150, 171, 192, 0.16);
}}
.nav .wrap {{ display: flex; align-items: center; gap: 24px; padding: 16px 0; }}
.brand {{ display: flex; align-items: center; gap: 12px; font-weight: 700; text-decoration: none; margin-right: auto; }}
.badge {{
  width: 42px; height: 42px; border-radius: 12px; display: grid; place-items: center;
  background: linear-gradient(135deg, var(--mint), var(--sky)); color: #04202a; font-weight: 800;
}}
.nav-links {{ display: flex; gap: 20px; }}
.nav-links a {{ color: var(--muted); text-decoration: none; font-weight: 600; }}
.nav-links a:hover, .nav-links a:focus-visible {{ color: var(--text); }}
.button {{
  display: inline-block; padding: 13px 24px; border-radius: 999px; font-weight: 700; text-decoration: none;
  background: linear-gradient(135deg, var(--mint), var(--sky)); color: #04202a;
}}
.button.ghost {{ background: transparent; color: var(--text); border: 1px solid rgba(150, 171, 192, 0.4); }}
.panel, .hero-copy, .hero-card, .feature, .price, .quote, .faq-item {{
  background: var(--panel);
  border: 1px solid rgba(150, 171, 192, 0.18);
  border-radius: var(--radius);
  box-shadow: 0 30px 80px rgba(0, 0, 0, 0.35);
}}
.hero {{ display: grid; grid-template-columns: 1.25fr 0.9fr; gap: 28px; padding: 56px 0 40px; }}
.hero-copy {{ padding: 48px; }}
.hero-card {{ padding: 36px; background: var(--panel-strong); }}
.eyebrow {{ color: var(--mint); text-transform: uppercase; letter-spacing: 0.14em; font-size: 0.8rem; font-weight: 700; }}
h1 {{ font-size: clamp(2.8rem, 6vw, 5rem); line-height: 1.02; max-width: 11ch; margin: 14px 0 18px; }}
h2 {{ font-size: clamp(1.9rem, 3.6vw, 2.8rem); line-height: 1.1; margin: 10px 0 28px; max-width: 22ch; }}
.lead {{ color: var(--muted); font-size: 1.15rem; max-width: 56ch; }}
.literal-note {{
  margin: 18px 0 6px; padding: 14px 18px; border-radius: 18px;
  border: 1px solid rgba(255, 211, 111, 0.45); background: rgba(255, 211, 111, 0.1); color: var(--gold);
}}
.literal-note span {{ display: block; color: var(--muted); text-transform: uppercase; letter-spacing: 0.12em; font-size: 0.72rem; margin-bottom: 6px; }}
.actions {{ display: flex; flex-wrap: wrap; gap: 14px; margin: 28px 0; }}
.stats {{ display: grid; grid-template-columns: repeat(3, 1fr); gap: 16px; }}
.stats strong {{ display: block; font-size: 1.6rem; color: var(--text); }}
.stats span {{ color: var(--muted); font-size: 0.9rem; }}
.signal {{ padding: 18px 0; border-bottom: 1px solid rgba(150, 171, 192, 0.16); }}
.signal:last-child {{ border-bottom: 0; }}
.signal-row {{ display: flex; justify-content: space-between; gap: 12px; font-weight: 600; }}
.signal-row b {{ color: var(--mint); }}
.meter {{ height: 8px; border-radius: 999px; background: rgba(150, 171, 192, 0.18); margin-top: 10px; overflow: hidden; }}
.meter i {{ display: block; height: 100%; background: linear-gradient(90deg, var(--mint), var(--sky)); }}
.signal p {{ color: var(--muted); margin: 8px 0 0; }}
section {{ padding: 48px 0; }}
.grid {{ display: grid; grid-template-columns: repeat(3, 1fr); gap: 22px; }}
.faq-grid {{ display: grid; grid-template-columns: repeat(2, 1fr); gap: 22px; }}
.feature, .quote, .price, .faq-item {{ padding: 30px; }}
.feature h3, .price h3, .faq-item h3 {{ margin: 0 0 10px; }}
.feature p, .faq-item p, .quote figcaption {{ color: var(--muted); margin: 0; }}
.quote blockquote {{ margin: 0 0 16px; font-size: 1.08rem; }}
.price .amount {{ font-size: 2.2rem; font-weight: 800; margin: 6px 0 16px; }}
.price ul {{ margin: 0; padding-left: 20px; color: var(--muted); }}
.price.featured {{ transform: translateY(-14px); border-color: rgba(68, 240, 179, 0.55); background: var(--panel-strong); }}
.cta {{ text-align: center; padding: 56px 32px; }}
.cta p {{ color: var(--muted); max-width: 60ch; margin: 0 auto 26px; }}
.cta h2 {{ margin-left: auto; margin-right: auto; }}
footer {{ padding: 28px 0 44px; color: var(--muted); font-size: 0.9rem; text-align: center; }}
@media (max-width: 980px) {{
  .hero, .grid, .faq-grid, .stats {{ grid-template-columns: 1fr; }}
  .nav .wrap {{ flex-wrap: wrap; }}
  .nav-links {{ flex-wrap: wrap; }}
  .hero-copy, .hero-card {{ padding: 26px; }}
  .price.featured {{ transform: none; }}
}}
</style>
</head>
<body>
<header class="nav">
  <div class="wrap">
    <a class="brand" href="#top"><span class="badge">O</span><span>{brand}</span></a>
    <nav class="nav-links" aria-label="Sections">
      <a href="#features">Features</a>
      <a href="#stories">Stories</a>
      <a href="#pricing">Pricing</a>
      <a href="#faq">FAQ</a>
    </nav>
    <a class="button" href="#cta">Start free</a>
  </div>
</header>
<main id="top" class="wrap">
  <section class="hero">
    <div class="hero-copy">
      <div class="eyebrow">{eyebrow}</div>
)";

// The hero from its headline on, and every section after it.
constexpr std::string_view kRest = R"(      <h1>{headline}</h1>
      <p class="lead">{body}</p>
      <div class="actions">
        <a class="button" href="#cta">Book a live demo</a>
        <a class="button ghost" href="#features">See what ships faster</a>
      </div>
      <div class="stats">
        <div><strong>32%</strong><span>less time lost to status meetings</span></div>
        <div><strong>4.8/5</strong><span>average rating from early teams</span></div>
        <div><strong>1 workspace</strong><span>for plans, notes and follow-through</span></div>
      </div>
    </div>
    <aside class="hero-card" aria-label="Live signals">
      <div class="eyebrow">This week</div>
      <div class="signal">
        <div class="signal-row"><span>Daily focus map</span><b>92%</b></div>
        <div class="meter"><i style="width: 92%"></i></div>
      </div>
      <div class="signal">
        <div class="signal-row"><span>Ops debt cleared this week</span><b>14 hrs</b></div>
        <div class="meter"><i style="width: 74%"></i></div>
      </div>
      <div class="signal">
        <div class="signal-row"><span>Meetings turned into actions</span><b>128</b></div>
        <p>Every decision leaves the room with an owner and a date.</p>
      </div>
    </aside>
  </section>

  <section id="features">
    <div class="eyebrow">Why teams switch</div>
    <h2>Everything important stays visible.</h2>
    <div class="grid">
      <article class="feature"><h3>Plan in context</h3><p>Goals, tasks and notes sit side by side, so the plan always explains itself.</p></article>
      <article class="feature"><h3>Execute without drift</h3><p>Gentle nudges keep owners, dates and next steps from slipping between meetings.</p></article>
      <article class="feature"><h3>Measure real momentum</h3><p>Progress signals show what moved this week, not just what was busy.</p></article>
    </div>
  </section>

  <section id="stories">
    <div class="eyebrow">Customer stories</div>
    <h2>Built for teams that hate busywork.</h2>
    <div class="grid">
      <figure class="quote"><blockquote>"Our Monday sync went from an hour to fifteen minutes."</blockquote><figcaption>Maya Lindqvist, Head of Operations</figcaption></figure>
      <figure class="quote"><blockquote>"For the first time everyone can see what actually shipped."</blockquote><figcaption>Daniel Okafor, Engineering Lead</figcaption></figure>
      <figure class="quote"><blockquote>"It replaced three tools and nobody asked for them back."</blockquote><figcaption>Priya Raman, Founder</figcaption></figure>
    </div>
  </section>

  <section id="pricing">
    <div class="eyebrow">Pricing</div>
    <h2>Start simple. Upgrade when the whole team leans in.</h2>
    <div class="grid">
      <article class="price"><h3>Starter</h3><div class="amount">$0 / month</div><ul><li>1 workspace</li><li>Core planning and notes</li><li>Basic summaries</li></ul></article>
      <article class="price featured"><h3>Growth</h3><div class="amount">$29 / seat</div><ul><li>Shared team workspaces</li><li>Advanced execution views</li><li>Dashboards and progress signals</li></ul></article>
      <article class="price"><h3>Scale</h3><div class="amount">Custom</div><ul><li>Priority onboarding</li><li>Custom workflows</li><li>Admin and governance controls</li></ul></article>
    </div>
  </section>

  <section id="faq">
    <div class="eyebrow">FAQ</div>
    <h2>Questions buyers usually ask before they click.</h2>
    <div class="faq-grid">
      <article class="faq-item"><h3>How long does setup take?</h3><p>Most teams are planning in their first workspace within an afternoon.</p></article>
      <article class="faq-item"><h3>Is this only for large teams?</h3><p>No: the free plan suits one person, and the paid plans grow with the team.</p></article>
      <article class="faq-item"><h3>Will this replace our other tools immediately?</h3><p>It works beside them at first, and teams retire the old tools as their work moves over.</p></article>
      <article class="faq-item"><h3>What should a visitor do next?</h3><p>Book a live demo or start free; both take less than a minute.</p></article>
    </div>
  </section>

  <section id="cta" class="panel cta">
    <div class="eyebrow">Ready to move</div>
    <h2>Launch the clearer, sharper version of your workflow.</h2>
    <p>{brand} helps teams see priorities sooner, align faster, and finish stronger.</p>
    <a class="button" href="mailto:hello@example.com">Get started today</a>
  </section>
</main>
<footer>A responsive single-file landing page with hero, features, testimonials, pricing, FAQ and CTA sections.</footer>
</body>
</html>
)";

}  // namespace

const LandingCopy& landing_copy_for(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  if (lower.find("productivity") != std::string::npos) return kProductivity;
  if (lower.find("portfolio") != std::string::npos) return kPortfolio;
  return kProduct;
}

std::string required_text_note(std::string_view request) {
  const std::vector<std::string> phrases = extract_exact_phrase_requirement(request);
  if (phrases.empty()) return "";
  std::string lines;
  for (const std::string& phrase : phrases)
    lines += (lines.empty() ? "" : "<br>") + ("<strong>" + html::escape_html(phrase) + "</strong>");
  return "      <div class=\"literal-note\"><span>Required text</span>" + lines + "</div>\n";
}

std::string render_landing_page_template(std::string_view request) {
  const LandingCopy& copy = landing_copy_for(request);
  const auto fill = [&copy](std::string_view part) {
    return fmt::format(fmt::runtime(part), fmt::arg("brand", copy.brand), fmt::arg("eyebrow", copy.eyebrow),
                       fmt::arg("headline", copy.headline), fmt::arg("body", copy.body));
  };
  return fill(kHead) + required_text_note(request) + fill(kRest);
}

}  // namespace sivo::operator_::builder
