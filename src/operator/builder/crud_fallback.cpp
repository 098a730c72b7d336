#include "operator/builder/crud_fallback.h"

#include "core/html_text.h"
#include "core/text.h"
#include "operator/builder/page_io.h"
#include "operator/kernel/file_change.h"
#include "sivo_operator_builder_embedded.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using page_io::contains;
using page_io::contains_any;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

bool crud_fallback_applies(std::string_view request, bool interactive_app) {
  if (!interactive_app) return false;
  const std::string l = text::ascii_lower(request);
  return contains_any(l, {"web app", "app", "dashboard", "tracker", "tool"}) &&
         ((contains(l, "add") && contains(l, "edit") && contains(l, "delete")) || contains(l, "crud")) &&
         contains_any(
             l, {"localstorage", "local storage", "persist", "running total", "chart", "graph", "category"});
}

CrudFallbackFill crud_fallback_fill(std::string_view request) {
  const std::string l = text::ascii_lower(request);
  CrudFallbackFill fill;
  fill.title = contains(l, "expense")     ? "Expense Tracker"
               : contains(l, "dashboard") ? "Data Dashboard"
               : contains(l, "planner")   ? "Planner"
                                          : "Tracker";
  fill.item_label = contains(l, "expense") ? "Expense" : "Entry";
  std::string slug = text::ascii_lower(fill.title);
  for (char& c : slug)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  fill.storage_key = "sivo-" + slug + "-records";
  return fill;
}

std::string crud_fallback_page(std::string_view request) {
  const CrudFallbackFill fill = crud_fallback_fill(request);
  std::string page(operator_builder_resources::crud_tracker_html());
  replace_all(page, "{{TITLE}}", html::escape_html(fill.title));
  replace_all(page, "{{ITEM_LABEL}}", html::escape_html(fill.item_label));
  replace_all(page, "{{STORAGE_KEY}}", html::escape_html(fill.storage_key));
  return page;
}

asio::awaitable<std::optional<std::string>> run_crud_fallback(WebRepairPorts& ports, fs::path target,
                                                              std::string request, std::string gate_failure,
                                                              bool realtime_3d, bool is_game,
                                                              std::string& current) {
  page_io::thinking(
      ports,
      "Authored app failed final behavior verification; using verified CRUD/tracker fallback so the "
      "deliverable still works.");
  const std::string page = crud_fallback_page(request);
  // The template is written whole, told to the panel like a write, and recorded as the run's file.
  const Result<std::string> wrote = kernel::write_file_fast_path(
      [&ports](nlohmann::json event) { ports.emit(std::move(event)); }, target, page, ports.written_files);
  if (!wrote)
    co_return gate_failure + "; additionally could not write verified CRUD/tracker fallback: " +
        wrote.error().message;
  auto drawing = ports.render(target, realtime_3d, false);
  const CheckResult rendered = co_await std::move(drawing);
  if (!rendered.passed())
    co_return gate_failure +
        "; verified CRUD/tracker fallback failed render verification: " + rendered.detail;
  if (ports.has_behavior()) {
    auto checking = ports.behavior(target, is_game);
    const CheckResult behaved = co_await std::move(checking);
    if (behaved.failed())
      co_return gate_failure +
          "; verified CRUD/tracker fallback failed behavior verification: " + behaved.detail;
  }
  current = page;
  page_io::thinking(ports, "✓ verified CRUD/tracker fallback passed render and behavior gates");
  co_return std::nullopt;
}

}  // namespace sivo::operator_::builder
