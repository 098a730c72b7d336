// The language-server source of the navigation symbols of a Rust project: one short session with
// the server named by `RUST_ANALYZER` (else "rust-analyzer" on PATH), JSON-RPC 2.0 with
// Content-Length framing over its standard input and output. Every Rust file (80 at most) is
// opened and asked for its document symbols; the answers become the same records the static scan
// makes, with kind "lsp". Build scripts and procedural macros are switched off in the
// initialisation, so the project's own code never runs. Blocking: the session holds its thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/time.h"
#include "operator/code_checks/source_symbols.h"

namespace sivo::operator_::code_checks {

struct LspSymbolsResult {
  std::vector<SourceFileSymbols> files;
  // status, failure, transport, server, total_ms, files_discovered, files_opened,
  // document_symbol_requests, responses_seen, symbols, methods_sent, events: in this order.
  nlohmann::ordered_json report;
};

// How long one answer may be awaited: a silent or hung server never holds the caller longer.
inline constexpr std::chrono::milliseconds kLspReadLimit{20'000};

// The report's times are measured on `clock` (the node's).
LspSymbolsResult collect_lsp_symbols(const Env& env, const Clock& clock, const std::filesystem::path& root,
                                     std::chrono::milliseconds read_limit = kLspReadLimit);

// The Rust files under `root` (80 at most), skipping links and the skipped and dot folders.
void collect_rust_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                        std::vector<std::filesystem::path>& out);
// "file://" and the path, "/" for "\", "%20" for a blank, a third "/" before a drive letter.
std::string file_uri(std::string_view path);
// One hierarchical document symbol and its children into `symbols` (12 at most, names once).
void collect_document_symbols(std::string_view file_text, const nlohmann::json& symbol,
                              std::vector<SourceSymbol>& symbols);

}  // namespace sivo::operator_::code_checks
