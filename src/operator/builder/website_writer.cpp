#include "operator/builder/website_writer.h"

#include <fmt/format.h>

#include <fstream>

#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "operator/builder/artifact_build.h"
#include "operator/builder/node_web_repair_ports.h"
#include "operator/builder/page_io.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/kernel/file_change.h"
#include "operator/run/operator_services.h"
#include "operator/text/request/phrases.h"
#include "operator/verify/page_text.h"
#include "server/app_state.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The words that pick a flavour other than the product site.
constexpr std::string_view kPortfolioWords[] = {"portfolio", "photograph", "artist", "illustrat",
                                                "my work",   "resume",     "showcase"};
constexpr std::string_view kProductivityWords[] = {"productivity", "planner", "to-do", "todo",
                                                   "task manager", "habit",   "focus", "time tracking"};

// The texts of one flavour of the site.
struct FlavourTexts {
  std::string_view name;
  std::string_view tagline;
  std::string_view accent;
  std::string_view features[3][2];
  std::string_view stories[2][2];
  std::string_view plans[3][2];
  std::string_view faqs[2][2];
  std::string_view cta;
};

constexpr FlavourTexts kProduct{
    "Northbeam",
    "A product built to make the everyday work feel effortless.",
    "#2563eb",
    {{"Fast from day one", "Set up in minutes and see results on the first afternoon."},
     {"Built to last", "Careful engineering keeps it reliable as you grow."},
     {"Made for people", "Every screen is designed around what you actually do."}},
    {{"\"We shipped twice as often after switching.\"", "Dana, operations lead"},
     {"\"The first tool our whole team opens every morning.\"", "Ravi, founder"}},
    {{"Starter", "Free for personal use"}, {"Team", "$12 per seat, per month"}, {"Business", "Talk to us"}},
    {{"Can I try it first?", "Yes. The starter plan is free and needs no card."},
     {"Can I cancel at any time?", "Yes. Plans are monthly and you keep your data."}},
    "Start free today"};

constexpr FlavourTexts kPortfolio{
    "Studio Folio",
    "Selected work, told through the projects that shaped it.",
    "#b45309",
    {{"Selected projects", "A short tour of the work I am proudest of."},
     {"Process", "From first sketch to finished piece, every step is shown."},
     {"Craft", "Attention to detail in every frame, line and pixel."}},
    {{"\"A rare eye for detail and a pleasure to work with.\"", "Mira, art director"},
     {"\"Delivered beyond the brief, on time.\"", "Tom, client"}},
    {{"Consultation", "A free first conversation"},
     {"Project", "Quoted per brief"},
     {"Retainer", "Monthly, for ongoing work"}},
    {{"Are you taking new work?", "Yes, a few projects each season."},
     {"How do we start?", "Send a short note about your idea and timeline."}},
    "Get in touch"};

constexpr FlavourTexts kProductivity{
    "Focusly",
    "Plan less, finish more: your work in one calm place.",
    "#059669",
    {{"Plan the day", "Turn a messy list into a clear plan in seconds."},
     {"Stay focused", "Quiet timers and gentle reminders keep you on track."},
     {"See progress", "Weekly reviews show what you finished and what is next."}},
    {{"\"My to-do list finally matches my calendar.\"", "Lena, designer"},
     {"\"I leave work on time again.\"", "Marco, engineer"}},
    {{"Personal", "Free forever"}, {"Pro", "$6 per month"}, {"Teams", "$10 per seat, per month"}},
    {{"Does it work offline?", "Yes. Changes sync when you are back online."},
     {"Can I bring my tasks?", "Yes. Import from a file or paste a list."}},
    "Start planning"};

const FlavourTexts& texts_of(SiteFlavour flavour) {
  switch (flavour) {
    case SiteFlavour::portfolio:
      return kPortfolio;
    case SiteFlavour::productivity:
      return kProductivity;
    case SiteFlavour::product:
      break;
  }
  return kProduct;
}

// The request's first sentence, white space collapsed, at most 160 characters: the page's
// description.
std::string description_of(std::string_view request, const FlavourTexts& t) {
  std::string flat;
  for (char c : text::trim(request)) {
    const bool white = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (white && (flat.empty() || flat.back() == ' ')) continue;
    flat += white ? ' ' : c;
  }
  // A sentence ends at a stop followed by a space (a dot inside a file name does not end it).
  for (size_t i = 0; i < flat.size(); ++i)
    if ((flat[i] == '.' || flat[i] == '!' || flat[i] == '?') &&
        (i + 1 == flat.size() || flat[i + 1] == ' ')) {
      flat.resize(i);
      break;
    }
  flat = std::string(text::trim(flat));
  if (flat.empty()) return std::string(t.tagline);
  return text::utf8_prefix_chars(flat, 160);
}

std::string esc(std::string_view text) { return verify::escape_html_text(text); }

}  // namespace

SiteFlavour site_flavour(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  if (text::contains_any(lower, kPortfolioWords)) return SiteFlavour::portfolio;
  if (text::contains_any(lower, kProductivityWords)) return SiteFlavour::productivity;
  return SiteFlavour::product;
}

std::string site_title(std::string_view request, SiteFlavour flavour) {
  const std::string lower = text::ascii_lower(request);
  for (std::string_view cue : {"called ", "named "}) {
    const size_t at = lower.find(cue);
    if (at == std::string::npos) continue;
    std::string title;
    size_t i = at + cue.size(), words = 0;
    while (i < request.size() && words < 4) {
      while (i < request.size() && (request[i] == ' ' || request[i] == '"' || request[i] == '\'')) ++i;
      size_t end = i;
      while (end < request.size() && (std::isalnum(static_cast<unsigned char>(request[end])) ||
                                      request[end] == '-' || request[end] == '&'))
        ++end;
      if (end == i) break;
      std::string word(request.substr(i, end - i));
      const std::string low = text::ascii_lower(word);
      if (low == "and" || low == "with" || low == "that" || low == "for" || low == "saved" || low == "at" ||
          low == "in")
        break;
      word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      title += (title.empty() ? "" : " ") + word;
      ++words;
      i = end;
      // A word that ends a clause ends the name.
      if (i < request.size() && request[i] != ' ') break;
    }
    if (!title.empty()) return title;
  }
  return std::string(texts_of(flavour).name);
}

std::string render_single_file_website(std::string_view request) {
  const SiteFlavour flavour = site_flavour(request);
  const FlavourTexts& t = texts_of(flavour);
  const std::string title = esc(site_title(request, flavour));
  const std::string description = esc(description_of(request, t));

  std::string features, stories, plans, faqs, required;
  for (const auto& f : t.features)
    features += fmt::format("      <article class=\"card\"><h3>{}</h3><p>{}</p></article>\n", f[0], f[1]);
  for (const auto& s : t.stories)
    stories += fmt::format(
        "      <figure class=\"card\"><blockquote>{}</blockquote><figcaption>{}</figcaption></figure>\n",
        esc(s[0]), s[1]);
  for (const auto& p : t.plans)
    plans += fmt::format("      <article class=\"card plan\"><h3>{}</h3><p>{}</p></article>\n", p[0], p[1]);
  for (const auto& q : t.faqs)
    faqs += fmt::format("      <details><summary>{}</summary><p>{}</p></details>\n", q[0], q[1]);
  for (const std::string& phrase : extract_exact_phrase_requirement(request))
    required +=
        fmt::format("    <p class=\"required\"><strong>Required text:</strong> {}</p>\n", esc(phrase));

  std::string page(page_io::kPageOpening);
  page += fmt::format(
      R"(<title>{title}</title>
<meta name="description" content="{description}">
<style>
:root {{ --accent: {accent}; --ink: #14213d; --muted: #5b6478; --paper: #f7f8fb; }}
*, *::before, *::after {{ box-sizing: border-box; }}
html {{ scroll-behavior: smooth; }}
body {{ margin: 0; font-family: system-ui, -apple-system, "Segoe UI", sans-serif; color: var(--ink); background: var(--paper); line-height: 1.6; }}
nav {{ position: sticky; top: 0; z-index: 10; display: flex; gap: 20px; align-items: center; padding: 14px 6vw; background: rgba(255, 255, 255, 0.94); border-bottom: 1px solid #e3e6ee; }}
nav .brand {{ font-weight: 800; margin-right: auto; color: var(--ink); text-decoration: none; }}
nav a {{ color: var(--muted); text-decoration: none; font-weight: 600; }}
nav a:hover, nav a:focus-visible {{ color: var(--accent); }}
section {{ padding: 72px 6vw; }}
.hero {{ padding: 112px 6vw 96px; background: linear-gradient(135deg, var(--accent), #0f172a); color: #fff; }}
.hero h1 {{ font-size: clamp(2.2rem, 5vw, 3.6rem); margin: 0 0 16px; line-height: 1.1; }}
.hero p {{ font-size: 1.2rem; max-width: 640px; margin: 0 0 28px; opacity: 0.92; }}
.button {{ display: inline-block; padding: 12px 26px; border-radius: 8px; background: #fff; color: var(--accent); font-weight: 700; text-decoration: none; }}
h2 {{ font-size: 2rem; margin: 0 0 28px; }}
.grid {{ display: grid; gap: 20px; grid-template-columns: repeat(auto-fit, minmax(220px, 1fr)); }}
.card {{ margin: 0; padding: 24px; border-radius: 12px; background: #fff; box-shadow: 0 8px 24px rgba(20, 33, 61, 0.08); }}
.card h3 {{ margin: 0 0 8px; }}
blockquote {{ margin: 0 0 12px; font-size: 1.1rem; }}
figcaption, .card p {{ color: var(--muted); margin: 0; }}
.plan h3 {{ color: var(--accent); }}
details {{ background: #fff; border-radius: 10px; padding: 16px 20px; margin-bottom: 12px; }}
summary {{ font-weight: 700; cursor: pointer; }}
.required {{ margin: 20px 0 0; padding: 12px 16px; border-left: 4px solid #fff; background: rgba(255, 255, 255, 0.14); }}
#cta {{ text-align: center; background: #0f172a; color: #fff; }}
#cta .button {{ background: var(--accent); color: #fff; }}
footer {{ padding: 24px 6vw; color: var(--muted); font-size: 0.9rem; }}
@media (prefers-reduced-motion: reduce) {{ html {{ scroll-behavior: auto; }} }}
</style>
</head>
<body>
<nav>
  <a class="brand" href="#top">{title}</a>
  <a href="#features">Features</a>
  <a href="#stories">Stories</a>
  <a href="#pricing">Pricing</a>
  <a href="#faq">FAQ</a>
</nav>
<main id="top">
  <section class="hero">
    <h1>{title}</h1>
    <p>{tagline}</p>
    <p>{description}</p>
{required}    <a class="button" href="#cta">{cta}</a>
  </section>
  <section id="features">
    <h2>Features</h2>
    <div class="grid">
{features}    </div>
  </section>
  <section id="stories">
    <h2>Stories</h2>
    <div class="grid">
{stories}    </div>
  </section>
  <section id="pricing">
    <h2>Pricing</h2>
    <div class="grid">
{plans}    </div>
  </section>
  <section id="faq">
    <h2>Questions</h2>
{faqs}  </section>
  <section id="cta">
    <h2>Ready when you are</h2>
    <a class="button" href="#top">{cta}</a>
  </section>
</main>
<footer>&copy; {title}</footer>
</body>
</html>
)",
      fmt::arg("title", title), fmt::arg("description", description), fmt::arg("accent", t.accent),
      fmt::arg("tagline", t.tagline), fmt::arg("required", required), fmt::arg("cta", t.cta),
      fmt::arg("features", features), fmt::arg("stories", stories), fmt::arg("plans", plans),
      fmt::arg("faqs", faqs));
  return page;
}

boost::asio::awaitable<WebsiteWriteOutcome> write_single_file_website(WebsiteWriterPorts& ports,
                                                                      std::string request, fs::path target,
                                                                      std::vector<std::string>& written,
                                                                      ExitGateRequest gate_request) {
  const std::string page = render_single_file_website(request);
  const std::string shown = target.string();
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      co_return WebsiteWriteOutcome{
          .ok = false, .text = "Failed creating parent directory for " + shown + ": " + ec.message()};
  }
  // What the page replaces, for the panel: only a file has a text (a folder in its place fails the
  // write below). A file that is there is replaced only once its undo snapshot is saved.
  std::string before;
  if (std::error_code ec; fs::is_regular_file(target, ec)) {
    std::ifstream old(target, std::ios::binary);
    if (old) before.assign(std::istreambuf_iterator<char>(old), {});
    std::optional<std::string> saved = "Undo snapshot warning: no undo snapshot service for " + shown;
    if (ports.gate.has_take_undo_snapshot()) {
      boost::asio::awaitable<std::optional<std::string>> saving = ports.gate.take_undo_snapshot({shown});
      saved = co_await std::move(saving);
    }
    if (saved) log::out("[Operator] single-file website: " + *saved);
    if (saved && is_undo_snapshot_warning(*saved, true))
      co_return WebsiteWriteOutcome{.ok = false, .text = *saved};
  }
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << page;
    out.close();
    if (!out)
      co_return WebsiteWriteOutcome{
          .ok = false, .text = "Failed writing " + shown + ": could not open the file for writing"};
  }
  kernel::emit_file_change_event(ports.events, target.string(), before, page);
  if (std::ranges::find(written, shown) == written.end()) written.push_back(shown);

  gate_request.goal = request;
  gate_request.path = target;
  const ExitGateOutcome gate = co_await run_artifact_exit_gate(ports.gate, std::move(gate_request));
  if (!gate.passed) co_return WebsiteWriteOutcome{.ok = false, .text = gate.text};
  co_return WebsiteWriteOutcome{
      .ok = true,
      .text = fmt::format("Created a complete single-file website at {} ({} bytes).", shown, page.size()),
      .checked = !gate.unjudged};
}

boost::asio::awaitable<WebsiteOutcome> write_node_website(server::AppState& state, SharedBrowserChecks checks,
                                                          WebsiteRequest request) {
  std::shared_ptr<OperatorServices> services = operator_services(state);
  const std::shared_ptr<RunContext> run = request.run;
  if (!run || !checks->has(WebCheck::render))
    co_return WebsiteOutcome{.ok = false, .text = "the page checks are not installed"};
  const std::unique_ptr<WebRepairPorts> gate_ports = run_page_ports(
      state, services, checks, run, request.task, PageRepairOffer{.undo_server_port = request.server_port});
  WebsiteWriterPorts ports{.gate = *gate_ports, .events = run->events.get()};
  std::vector<std::string> written;
  ExitGateRequest gate{.model = request.model, .touched_files = &written};
  WebsiteWriteOutcome wrote =
      co_await write_single_file_website(ports, request.task, request.target, written, std::move(gate));
  // A page the browser checks passed is evidence of the run's own, which outlasts a worktree the
  // page was written in.
  if (wrote.ok && wrote.checked)
    refresh_artifact_handle(operator_runs(state).evidence, run->run_id,
                            CheckPassedHandle{"single-file website exit gate", wrote.text},
                            current_run_notes_path(state, *run));
  co_return WebsiteOutcome{.ok = wrote.ok, .text = std::move(wrote.text), .written = std::move(written)};
}

}  // namespace sivo::operator_::builder
