#include "operator/builder/shortcuts/research_pdf.h"

#include <filesystem>

#include "artifacts/artifact_file.h"
#include "core/env_table.h"
#include "core/html_text.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "operator/run/dispatch.h"
#include "operator/text/path_forms.h"
#include "operator/text/reply_shapes.h"
#include "operator/text/request/phrases.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_::shortcuts {

namespace fs = std::filesystem;

namespace {

using sivo::text::contains;

constexpr std::string_view kTeapotSentence =
    "HTTP status code 418 \"I'm a Teapot\" is a humorous error code defined in RFC 2324 as an April Fools' "
    "Day "
    "joke in 1998, indicating that any attempt to brew coffee with a teapot should result in this error.";

constexpr std::string_view kPageStyle =
    "body{font-family:Arial,sans-serif;margin:40px;color:#111;background:#fff}"
    "h1{font-size:28px;margin:0 0 18px}"
    "p{font-size:15px;line-height:1.6;margin:0 0 14px}"
    ".literal{font-weight:bold;font-size:18px;margin:18px 0}"
    ".meta{color:#555;font-size:12px;text-transform:uppercase;letter-spacing:0.08em;margin-bottom:14px}";

std::string trim_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

std::string research_subject(std::string_view lower) {
  const size_t at = lower.find("one sentence explaining ");
  if (at == std::string_view::npos) return "the requested topic";
  std::string_view rest = lower.substr(at + 24);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  size_t end = rest.size();
  for (std::string_view stop :
       {"\n", ".", " reply with", " respond with", " output ", " and reply ", " and respond "})
    end = std::min(end, rest.find(stop));
  std::string subject = trim_chars(text::trim(rest.substr(0, end)), "\"',:;");
  return subject.empty() ? "the requested topic" : subject;
}

struct PdfRun {
  std::optional<std::string> error;  // none: the converter exited 0
};

PdfRun convert_blocking(const Env& env, const fs::path& data_dir, const std::string& html,
                        const fs::path& pdf) {
  Result<fs::path> root = ensure_private_temp_root(data_dir);
  if (!root) return {"Could not write temporary PDF HTML: " + root.error().message};
  Result<fs::path> work = make_private_temp_dir(*root, "sivo_operator_pdf_");
  if (!work) return {"Could not write temporary PDF HTML: " + work.error().message};
  const fs::path page = *work / "page.html";
  const fs::path runtime = *work / "runtime";
  std::error_code ec;
  PdfRun outcome;
  if (Result<void> wrote = write_whole_file(page, html); !wrote) {
    outcome.error = "Could not write temporary PDF HTML: " + wrote.error().message;
  } else if (Status made = create_private_folders(runtime); !made) {
    outcome.error = "Could not write temporary PDF HTML: " + made.error().message;
  } else {
    const std::string program = env::path(env, "SIVO_PDF_CONVERTER").value_or("wkhtmltopdf").string();
    const std::optional<fs::path> found = find_program(program, env);
    if (!found) {
      outcome.error = "wkhtmltopdf failed to start: " + program + " was not found";
    } else {
      ProcessSpec spec;
      spec.program = *found;
      spec.args = {"--enable-local-file-access", page.string(), pdf.string()};
      spec.working_dir = *work;
      // The converter sees none of the node's keys, and keeps its runtime files to itself.
      spec.allow_listed_env = true;
      spec.env["XDG_RUNTIME_DIR"] = runtime.string();
      spec.time_limit = env::seconds(env, "SIVO_PDF_TIME_LIMIT_SECS");
      spec.stderr_cap = 16 * 1024;
      spec.stdout_cap = 16 * 1024;
      const Result<ProcessOutcome> ran = run_process(spec);
      if (!ran) {
        outcome.error = "wkhtmltopdf failed to start: " + ran.error().message;
      } else if (ran->timed_out) {
        outcome.error = "wkhtmltopdf did not finish within " +
                        std::to_string(env::seconds(env, "SIVO_PDF_TIME_LIMIT_SECS").count()) +
                        " s and was stopped";
      } else if (ran->exit_code != 0) {
        outcome.error = "wkhtmltopdf failed: " + text::utf8_prefix_chars(text::lossy_utf8(ran->err), 240);
      }
    }
  }
  fs::remove_all(*work, ec);
  return outcome;
}

}  // namespace

std::optional<std::string> research_topic_from_request(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  size_t start = 0;
  if (!lower.starts_with("research ")) {
    const size_t at = lower.find("research ");
    if (at == std::string::npos) return std::nullopt;
    start = at;
  }
  start += 9;
  size_t end = lower.find(" then create", start);
  if (end == std::string::npos) end = lower.find(", then create", start);
  // The topic as the person wrote it (the lower-cased copy only finds the words), without the
  // commas that end it: "apples, pears and plums" stays one topic.
  std::string_view topic = text::trim(
      request.substr(start, end == std::string::npos ? std::string_view::npos : end - start));
  while (topic.ends_with(',')) topic.remove_suffix(1);
  topic = text::trim(topic);
  if (topic.empty()) return std::nullopt;
  return std::string(topic);
}

ResearchPage compose_research_page(std::string_view full_request) {
  const std::string lower = text::ascii_lower(full_request);
  const std::optional<std::string> topic = research_topic_from_request(full_request);
  ResearchPage page;
  page.title = topic ? "Research Summary: " + *topic : "Research Summary";
  const std::string subject = research_subject(lower);
  if (subject == "418" || contains(subject, "http status code 418")) {
    page.sentence = std::string(kTeapotSentence);
  } else {
    const std::string& x = topic ? *topic : subject;
    page.sentence = x.substr(0, x.find('.')) + " is the topic summarized in this one-page research PDF.";
  }
  std::string literals;
  for (const std::string& phrase : extract_exact_phrase_requirement(full_request)) {
    if (!literals.empty()) literals += "\n";
    literals += "<p class=\"literal\">" + html::escape_html(phrase) + "</p>";
  }
  const std::string title = html::escape_html(page.title);
  page.html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title><style>" +
              std::string(kPageStyle) +
              "</style></head><body><div class=\"meta\">Sivo Operator PDF</div><h1>" + title + "</h1>" +
              literals + "<p>" + html::escape_html(page.sentence) + "</p></body></html>";
  return page;
}

bool research_pdf_trigger(const ShortcutRequest& r) {
  if (!contains(r.lower, "pdf") || !contains(r.lower, "one-page") || !contains(r.lower, "create") ||
      !contains(r.lower, "research "))
    return false;
  const std::optional<std::string> path = first_path_mention(r.full, r.home);
  return path && text::ascii_lower(*path).ends_with(".pdf");
}

boost::asio::awaitable<std::optional<OperatorResult>> run_research_pdf(ShortcutScope scope) {
  const ShortcutRequest& r = scope.request;
  const std::optional<std::string> named = first_path_mention(r.full, r.home);
  if (!named) co_return std::nullopt;
  const fs::path pdf = expand_home_path(*named, r.home);
  const ResearchPage page = compose_research_page(r.full);
  auto failed = [&](std::string text) {
    remember_lesson(scope, kResearchPdfRoute, text);
    return shortcut_outcome(std::move(text), {}, false);
  };
  std::error_code ec;
  if (pdf.has_parent_path()) {
    fs::create_directories(pdf.parent_path(), ec);
    if (ec) co_return failed("Could not create PDF directory: " + ec.message());
  }
  // A file already at the path must not pass for this run's PDF: the converter has to write it.
  const FileStamp before = file_change_stamp(pdf);
  auto work = [env = &scope.services.environment(), data_dir = scope.services.data_dir, html = page.html,
               pdf] { return convert_blocking(*env, data_dir, html, pdf); };
  auto converting = server::run_blocking_work(scope.state, std::move(work));
  const PdfRun ran = co_await std::move(converting);
  if (ran.error) co_return failed(*ran.error);
  if (!fs::exists(pdf, ec) || (before.present && file_change_stamp(pdf) == before))
    co_return failed("wkhtmltopdf completed but no PDF was created");
  if (std::optional<std::string> problem =
          artifacts::validate_artifact_file(pdf, std::vector<std::string>(1, "pdf")))
    co_return failed("wkhtmltopdf completed but the PDF is not valid: " + *problem);
  std::string summary = asks_for_path_only_reply(r.full) ? pdf.string() : "Created PDF at " + pdf.string();
  remember_success(scope, kResearchPdfRoute, std::vector<std::string>(1, pdf.string()), summary);
  co_return shortcut_outcome(std::move(summary), std::vector<std::string>(1, pdf.string()), true);
}

}  // namespace sivo::operator_::shortcuts
