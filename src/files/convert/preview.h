// In-app previews of files the browser cannot show: a PDF as it is, the preview picture an iWork
// package carries (or else a conversion of the package), HEIC, HEIF and TIFF photos
// turned into a JPEG by ImageMagick, office documents (Word, Excel, PowerPoint, OpenDocument, RTF)
// turned into a PDF by LibreOffice. Each conversion runs in a new private (0700) work folder of
// the node with an unguessable name, through the process runner with its own time limit, and the
// folder is removed before the answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/env.h"

namespace sivo::files {

inline constexpr uint64_t kPreviewSourceLimit = 104'857'600;
inline constexpr uint64_t kPreviewOutputLimit = 125'829'120;

struct PreviewTools {
  std::filesystem::path convert;  // ImageMagick's convert, absolute; empty when not installed
  std::filesystem::path soffice;  // LibreOffice, absolute; empty when not installed
  std::chrono::milliseconds image_limit{60'000};
  std::chrono::milliseconds document_limit{75'000};
};

// The tools found on the search path of `env` (absolute), resolved once by the caller.
PreviewTools find_preview_tools(const Env& env);

struct Preview {
  int status = 200;
  std::string body;          // the preview's bytes, or the failure text
  std::string content_type;  // of a preview
  std::string source;        // "original", "embedded-iwork-preview", "converted-image", "converted-document"
};

// `work_root` is the node's private temporary folder.
Preview preview_local_file(const std::filesystem::path& path, const PreviewTools& tools,
                           const std::filesystem::path& work_root);

}  // namespace sivo::files
