#include "files/convert/document_text.h"

#include <unistd.h>

#include <algorithm>

#include "core/html_text.h"
#include "core/process.h"
#include "core/text.h"
#include "files/convert/tool_kit.h"

namespace sivo::files {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Ran {
  bool ok = false;
  std::string out;
};

Ran run(const fs::path& program, std::vector<std::string> args, std::chrono::milliseconds limit) {
  if (program.empty()) return {};
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.allow_listed_env = true;
  spec.time_limit = limit;
  spec.stdout_cap = 16 * 1024 * 1024;
  auto ran = run_process(spec);
  if (!ran || ran->timed_out || ran->exit_code != 0) return {};
  return {true, text::lossy_utf8(ran->out)};
}

}  // namespace

DocumentTools find_document_tools(const Env& env) {
  DocumentTools tools{
      find_program(env, "pdftotext"), find_program(env, "pandoc"), find_program(env, "catdoc"), {}};
  tools.python3 =
      ::access("/usr/bin/python3", X_OK) == 0 ? fs::path("/usr/bin/python3") : find_program(env, "python3");
  return tools;
}

std::string text_pre_block(std::string_view text) {
  return "<pre style='white-space:pre-wrap;font-family:inherit;line-height:1.6'>" +
         html::escape_html_text(text) + "</pre>";
}

json read_document_text(const fs::path& file, const DocumentTools& tools) {
  const std::string ext = text::ascii_lower(file.extension().string());
  if (ext == ".pdf") {
    Ran pdf = run(tools.pdftotext, {"-layout", "-l", "40", file.string(), "-"}, tools.limit);
    if (!pdf.ok) return json{{"detail", "pdftotext not available or failed"}};
    // pdftotext ends every page with a form feed, the last one too.
    const auto feeds = static_cast<uint64_t>(std::count(pdf.out.begin(), pdf.out.end(), '\f'));
    return json{
        {"html", text_pre_block(pdf.out)}, {"format", "pdf"}, {"pages", std::max<uint64_t>(feeds, 1)}};
  }
  if (ext == ".docx") {
    Ran html = run(tools.pandoc, {"-f", "docx", "-t", "html", file.string()}, tools.limit);
    if (html.ok) return json{{"html", html.out}, {"format", "docx"}};
    if (tools.python3.empty())
      return json{{"detail",
                   "DOCX conversion needs a bundled converter on this device; Python is not part of the "
                   "mobile runtime."}};
    Ran paragraphs =
        run(tools.python3,
            {"-c",
             "import docx, sys; doc=docx.Document(sys.argv[1]); print('\\n'.join(p.text for p in "
             "doc.paragraphs if p.text.strip()))",
             file.string()},
            tools.limit);
    if (paragraphs.ok) return json{{"html", text_pre_block(paragraphs.out)}, {"format", "docx"}};
    return json{{"detail", "No docx converter available (install pandoc or python-docx)"}};
  }
  if (ext == ".doc") {
    Ran doc = run(tools.catdoc, {"-w", file.string()}, tools.limit);
    if (!doc.ok) return json{{"detail", "catdoc not available"}};
    return json{{"html", text_pre_block(doc.out)}, {"format", "doc"}};
  }
  return json{{"detail",
               "Unsupported format: ." + ext.substr(ext.empty() ? 0 : 1) + ". Supported: .pdf, .doc, .docx"}};
}

}  // namespace sivo::files
