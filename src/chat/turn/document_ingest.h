// A whole document pasted into the chat is indexed, not answered: its recall anchors become memory
// entries of the account that sent it (so later turns recall them), the turn's reply says how many
// were kept, and the conversation keeps a short marker in place of the document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/conversation_index.h"
#include "db/memory/memory_access.h"

namespace sivo::chat {

// The most anchors the marker lists.
inline constexpr size_t kIngestMarkerAnchors = 12;

// "I indexed this long document and saved N recall anchor(s) for fast lookup."
std::string document_ingest_reply(size_t saved);

// "[Long document ingested: approx T tokens, N anchors indexed.]" and a "- <value>" line for each
// of the first twelve anchors.
std::string document_ingest_marker(uint32_t tokens, const std::vector<context::LongDocumentFact>& saved);

struct DocumentIngest {
  std::vector<context::LongDocumentFact> saved;  // the anchors whose memory entry was written
  size_t found = 0;                              // the anchors the document gave
  std::string reply;
  std::string marker;
};

// Indexes `message` when it is a long document (a marked document, or more than 20,000
// characters with anchors): each anchor is written as a "facts" entry of the agent "sivo" for the
// account of `memory.ctx`; a write that fails is left out and not counted. Nothing when the message
// gives no anchor. Blocking.
std::optional<DocumentIngest> ingest_long_document(const db::MemoryAccess& memory, std::string_view model,
                                                   std::string_view message);

}  // namespace sivo::chat
