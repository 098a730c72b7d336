#include "operator/builder/frontend_bundle.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "core/log.h"
#include "core/text.h"
#include "operator/builder/landing_page_template.h"
#include "operator/builder/node_web_repair_ports.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/kernel/file_change.h"
#include "operator/run/operator_services.h"
#include "server/app_state.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;

namespace {

// Hidden until seen, shown at once for a reader who asked for less motion; the skip link shows only
// when focused.
constexpr std::string_view kRevealStylesheet = R"(html { scroll-behavior: smooth; }
body.is-ready [data-reveal] {
  opacity: 0;
  transform: translateY(18px) scale(0.985);
  transition: opacity 0.66s ease, transform 0.66s ease;
  will-change: opacity, transform;
}
body.is-ready [data-reveal].is-visible {
  opacity: 1;
  transform: translateY(0) scale(1);
}
.skip-link {
  position: absolute;
  left: 16px;
  top: -64px;
  padding: 12px 18px;
  border-radius: 12px;
  background: #ffffff;
  color: #07111a;
  z-index: 100;
}
.skip-link:focus { top: 16px; }
@media (prefers-reduced-motion: reduce) {
  html { scroll-behavior: auto; }
  body.is-ready [data-reveal] { opacity: 1; transform: none; transition: none; }
}
)";

// Each marked section fades in the first time it scrolls into view, one after another (80 ms
// apart, at most 420 ms late); in-page links scroll smoothly to a target that exists.
constexpr std::string_view kRevealScript = R"(document.addEventListener('DOMContentLoaded', () => {
  document.body.classList.add('is-ready');
  const sections = Array.from(document.querySelectorAll('[data-reveal]'));
  if (sections.length === 0) return;
  sections.forEach((section, index) => {
    section.style.transitionDelay = Math.min(index * 80, 420) + 'ms';
  });
  const watcher = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      entry.target.classList.add('is-visible');
      watcher.unobserve(entry.target);
    }
  }, { threshold: 0.16, rootMargin: '0px 0px -8% 0px' });
  sections.forEach((section) => watcher.observe(section));
  document.querySelectorAll('a[href^="#"]').forEach((link) => {
    link.addEventListener('click', (event) => {
      const id = link.getAttribute('href');
      if (!id || id === '#') return;
      const target = document.querySelector(id);
      if (!target) return;
      event.preventDefault();
      target.scrollIntoView({ behavior: 'smooth', block: 'start' });
    });
  });
});
)";

// The openers of the sections the script reveals, without their closing ">" so that a section
// carrying more attributes (the call to action's classes) is found too.
constexpr std::string_view kRevealable[] = {R"(<section class="hero")",   R"(<section id="features")",
                                            R"(<section id="stories")",   R"(<section id="pricing")",
                                            R"(<section id="faq")",       R"(<section id="cta")"};

enum class Role { page, stylesheet, script, none };

Role role_of(const fs::path& path) {
  const std::string ext = text::ascii_lower(path.extension().string());
  if (ext == ".html" || ext == ".htm") return Role::page;
  if (ext == ".css") return Role::stylesheet;
  if (ext == ".js" || ext == ".mjs" || ext == ".cjs") return Role::script;
  return Role::none;
}

// How the page refers to a file of its bundle: its path from the page's folder, with "/".
std::string link_from(const fs::path& page, const fs::path& file) {
  const fs::path relative = file.lexically_normal().lexically_relative(page.lexically_normal().parent_path());
  return relative.empty() ? file.filename().generic_string() : relative.generic_string();
}

void mark_revealable_sections(std::string& page) {
  for (std::string_view opener : kRevealable) {
    for (size_t at = page.find(opener); at != std::string::npos; at = page.find(opener, at + 1)) {
      const size_t after = at + opener.size();
      if (after < page.size() && page[after] != '>' && page[after] != ' ') continue;
      page.insert(at + std::string_view("<section").size(), " data-reveal");
      break;
    }
  }
}

}  // namespace

std::string_view reveal_stylesheet() { return kRevealStylesheet; }
std::string_view reveal_script() { return kRevealScript; }

BundlePlan plan_small_frontend_bundle(std::string_view request, const std::vector<fs::path>& paths) {
  std::optional<fs::path> page_path;
  std::optional<fs::path> style_path;
  std::optional<fs::path> script_path;
  for (const fs::path& path : paths) {
    switch (role_of(path)) {
      case Role::page:
        if (!page_path) page_path = path;
        break;
      case Role::stylesheet:
        if (!style_path) style_path = path;
        break;
      case Role::script:
        if (!script_path) script_path = path;
        break;
      case Role::none:
        break;
    }
  }
  if (!page_path) return BundlePlan{.failure = "Small frontend bundle fallback requires at least one HTML target."};

  std::string page = render_landing_page_template(request);
  std::string extracted;
  const size_t open = page.find("<style>");
  const size_t close = open == std::string::npos ? std::string::npos : page.find("</style>", open);
  if (close != std::string::npos) {
    const size_t inner = open + std::string_view("<style>").size();
    extracted = std::string(text::trim(std::string_view(page).substr(inner, close - inner)));
    if (style_path)
      page.replace(open, close + std::string_view("</style>").size() - open,
                   "<link rel=\"stylesheet\" href=\"" + link_from(*page_path, *style_path) + "\">");
  }
  if (script_path) {
    const std::string tag = "<script src=\"" + link_from(*page_path, *script_path) + "\" defer></script>";
    if (const size_t body_end = page.rfind("</body>"); body_end != std::string::npos)
      page.insert(body_end, "\n  " + tag + "\n");
    else
      page += "\n" + tag + "\n";
    mark_revealable_sections(page);
  }

  // A keyboard reader's first stop jumps past the navigation to the page's main content; its style
  // is in the bundle's stylesheet.
  if (const size_t body = page.find("<body>");
      style_path && body != std::string::npos && page.find("id=\"top\"") != std::string::npos)
    page.insert(body + std::string_view("<body>").size(), "\n<a class=\"skip-link\" href=\"#top\">Skip to main content</a>");
  BundlePlan plan;
  plan.files.push_back({*page_path, std::move(page)});
  if (style_path) {
    std::string sheet = extracted.empty() ? std::string() : extracted + "\n\n";
    sheet += kRevealStylesheet;
    plan.files.push_back({*style_path, std::move(sheet)});
  }
  if (script_path) plan.files.push_back({*script_path, std::string(kRevealScript)});
  return plan;
}

boost::asio::awaitable<WebsiteWriteOutcome> write_small_frontend_bundle(WebsiteWriterPorts& ports,
                                                                        std::string request,
                                                                        std::vector<fs::path> paths,
                                                                        std::vector<std::string>& written,
                                                                        ExitGateRequest gate_request) {
  BundlePlan plan = plan_small_frontend_bundle(request, paths);
  if (plan.failure) co_return WebsiteWriteOutcome{.ok = false, .text = std::move(*plan.failure)};
  auto writing = write_page_files(ports, plan.files, written, "small frontend bundle");
  std::optional<std::string> failure = co_await std::move(writing);
  if (failure) co_return WebsiteWriteOutcome{.ok = false, .text = std::move(*failure)};

  gate_request.goal = request;
  gate_request.path = plan.files.front().path;
  const ExitGateOutcome gate = co_await run_artifact_exit_gate(ports.gate, std::move(gate_request));
  if (!gate.passed) co_return WebsiteWriteOutcome{.ok = false, .text = gate.text};
  co_return WebsiteWriteOutcome{
      .ok = true,
      .text = fmt::format("Created a complete small frontend bundle with {} file(s).", plan.files.size()),
      .checked = !gate.unjudged};
}

boost::asio::awaitable<WebsiteOutcome> write_node_frontend_bundle(std::shared_ptr<OperatorServices> services,
                                                                  SharedBrowserChecks checks,
                                                                  FrontendBundleRequest request) {
  const std::shared_ptr<RunContext> run = request.run;
  std::optional<RunPageWriter> writer =
      run_page_writer(services, checks, run, request.task, request.server_port);
  if (!writer) co_return WebsiteOutcome{.ok = false, .text = "the page checks are not installed"};
  WebsiteWriterPorts ports = writer->ports();
  std::vector<std::string> written;
  ExitGateRequest gate{.model = request.model, .touched_files = &written};
  WebsiteWriteOutcome wrote = co_await write_small_frontend_bundle(ports, request.task, std::move(request.targets),
                                                                   written, std::move(gate));
  // A bundle whose page passed the browser checks is evidence of the run's own.
  keep_checked_page_evidence(*services->node.runs, *run, "small frontend bundle exit gate", wrote);
  co_return WebsiteOutcome{.ok = wrote.ok, .text = std::move(wrote.text), .written = std::move(written)};
}

}  // namespace sivo::operator_::builder
