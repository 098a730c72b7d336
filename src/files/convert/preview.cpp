#include "files/convert/preview.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/private_temp.h"
#include "core/process.h"
#include "core/text.h"
#include "files/convert/embedded_preview.h"
#include "files/convert/tool_kit.h"
#include "files/local/file_ops.h"

namespace sivo::files {

namespace fs = std::filesystem;

namespace {

Preview failure(int status, std::string text) { return {status, std::move(text), "", ""}; }

// The last `n` characters (never bytes of one) of a tool's complaint, surrounding space removed.
std::string last_chars(const std::string& text, size_t n) {
  const std::string trimmed(text::trim(text::lossy_utf8(text)));
  const size_t count = text::char_count(trimmed);
  if (count <= n) return trimmed;
  return trimmed.substr(text::utf8_prefix_chars(trimmed, count - n).size());
}

Preview converted(const fs::path& file, const char* type, const char* source) {
  auto bytes = read_regular_file(file, kPreviewOutputLimit + 1);
  if (!bytes) return failure(500, bytes.error().message);
  if (bytes->size() > kPreviewOutputLimit) return failure(413, "Converted preview is too large");
  return {200, std::move(*bytes), type, source};
}

}  // namespace

PreviewTools find_preview_tools(const Env& env) {
  return {find_program(env, "convert"), find_program(env, "soffice")};
}

Preview preview_local_file(const fs::path& path, const PreviewTools& tools, const fs::path& work_root) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return failure(404, "File not found");
  if (static_cast<uint64_t>(st.st_size) > kPreviewSourceLimit)
    return failure(413, "File is too large for an in-app preview");
  const std::string ext = text::ascii_lower(path.extension().string());
  if (ext == ".pdf") {
    auto bytes = read_regular_file(path, kPreviewSourceLimit);
    if (!bytes) return failure(500, bytes.error().message);
    return {200, std::move(*bytes), "application/pdf", "original"};
  }
  // An iWork package usually carries its own preview picture: served as it is, or else converted.
  if (ext == ".pages" || ext == ".numbers" || ext == ".key") {
    auto embedded = extract_embedded_preview(path);
    if (auto* found = std::get_if<EmbeddedPreview>(&embedded))
      return {200, std::move(found->bytes), found->media_type, "embedded-iwork-preview"};
  }
  const bool image = ext == ".heic" || ext == ".heif" || ext == ".tif" || ext == ".tiff";
  static constexpr std::string_view kDocuments[] = {".doc",   ".docx",    ".odt", ".rtf",  ".ppt",
                                                    ".pptx",  ".odp",     ".xls", ".xlsx", ".ods",
                                                    ".pages", ".numbers", ".key"};
  bool document = false;
  for (std::string_view d : kDocuments) document = document || ext == d;
  if (!image && !document) return failure(415, "This file type does not have a converted preview");
  if (image && tools.convert.empty()) return failure(422, "ImageMagick is not available on this device");
  if (document && tools.soffice.empty()) return failure(422, "LibreOffice is not available on this device");

  auto made = make_private_temp_dir(work_root, "preview-");
  if (!made) return failure(500, made.error().message);
  const WorkFolder work{*made};
  ProcessSpec spec;
  spec.allow_listed_env = true;
  spec.env["HOME"] = work.path.string();  // LibreOffice writes its settings under HOME too
  if (image) {
    const fs::path out = work.path / "preview.jpg";
    spec.program = tools.convert;
    spec.args = {path.string() + "[0]",
                 "-auto-orient",
                 "-resize",
                 "2400x2400>",
                 "-background",
                 "white",
                 "-alpha",
                 "remove",
                 "-strip",
                 "-quality",
                 "90",
                 out.string()};
    spec.time_limit = tools.image_limit;
    auto ran = run_process(spec);
    if (!ran) return failure(422, ran.error().message);
    if (ran->timed_out) return failure(504, "Preview conversion timed out");
    if (ran->exit_code != 0 || !fs::exists(out)) {
      const std::string why = last_chars(ran->err, 300);
      return failure(422, why.empty() ? "Image conversion failed" : why);
    }
    return converted(out, "image/jpeg", "converted-image");
  }
  const fs::path profile = work.path / "profile";
  std::error_code ec;
  fs::create_directories(profile, ec);
  spec.program = tools.soffice;
  spec.args = {"--headless",       "--nologo",    "--nodefault",
               "--nolockcheck",    "--norestore", "-env:UserInstallation=file://" + profile.string(),
               "--convert-to",     "pdf",         "--outdir",
               work.path.string(), path.string()};
  spec.time_limit = tools.document_limit;
  auto ran = run_process(spec);
  if (!ran) return failure(422, ran.error().message);
  if (ran->timed_out) return failure(504, "Preview conversion timed out");
  fs::path pdf;
  for (const auto& entry : fs::directory_iterator(work.path, ec))
    if (entry.path().extension() == ".pdf" && entry.path().filename() != path.filename()) {
      pdf = entry.path();
      break;
    }
  if (ran->exit_code != 0 || pdf.empty()) {
    const std::string why = last_chars(ran->err, 300);
    return failure(422, why.empty() ? "This document has no browser preview" : why);
  }
  return converted(pdf, "application/pdf", "converted-document");
}

}  // namespace sivo::files
