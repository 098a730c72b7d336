#include "chat/turn/document_ingest.h"

#include <fmt/format.h>

#include "context/token_estimate.h"
#include "core/log.h"
#include "db/memory/memory_entries.h"

namespace sivo::chat {

std::string document_ingest_reply(size_t saved) {
  return fmt::format("I indexed this long document and saved {} recall anchor{} for fast lookup.", saved,
                     saved == 1 ? "" : "s");
}

std::string document_ingest_marker(uint32_t tokens, const std::vector<context::LongDocumentFact>& saved) {
  std::string marker =
      fmt::format("[Long document ingested: approx {} tokens, {} anchors indexed.]", tokens, saved.size());
  for (size_t i = 0; i < saved.size() && i < kIngestMarkerAnchors; ++i) marker += "\n- " + saved[i].text;
  return marker;
}

std::optional<DocumentIngest> ingest_long_document(const db::MemoryAccess& memory, std::string_view model,
                                                   std::string_view message) {
  std::vector<context::LongDocumentFact> anchors = context::long_document_anchors(message);
  if (anchors.empty()) return std::nullopt;
  DocumentIngest ingest;
  ingest.found = anchors.size();
  const int64_t account = memory.current_account();
  for (context::LongDocumentFact& anchor : anchors) {
    auto saved = db::save_memory_entry(memory, account, "sivo", anchor.key, anchor.text, "facts", false);
    if (!saved) {
      log::err(fmt::format("[chat] a long document's anchor {} was not saved: {}", anchor.key,
                           saved.error().message));
      continue;
    }
    ingest.saved.push_back(std::move(anchor));
  }
  ingest.reply = document_ingest_reply(ingest.saved.size());
  ingest.marker = document_ingest_marker(context::estimate_text_tokens(model, message), ingest.saved);
  return ingest;
}

}  // namespace sivo::chat
