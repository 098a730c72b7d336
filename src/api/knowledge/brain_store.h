// The two stores of the knowledge base: the per-account document list (the JSON array under the
// settings key `kb_documents`, changed only under the lock of its (account, key)) and the Markdown
// wiki folder with its raw copies, source, entity and concept pages, index and schema text. The
// owner's wiki is the brain folder itself; every other account has a folder of its own under it,
// so no account reads or changes another's pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "db/database.h"
#include "db/settings_document.h"

namespace sivo::api::knowledge {

inline constexpr std::string_view kKbDocumentsKey = "kb_documents";
inline constexpr std::string_view kWikiKinds[] = {"sources", "entities", "concepts"};

// `SIVO_BRAIN_DIR` trimmed when set and not blank; else $HOME/.sivora/second_brain (./.sivora/...
// without HOME).
std::filesystem::path resolve_brain_dir(const Env& env);
// The wiki folder of an account: the brain folder for the owner, "accounts/<id>" under it for any
// other account.
std::filesystem::path account_brain_dir(const std::filesystem::path& brain_dir, int64_t account_id);

// The account's document list; empty when missing, unparsable or not an array.
nlohmann::json load_kb_documents(db::Database& db, int64_t account_id);
// Under the lock of (account, `kb_documents`): loads the list, lets `change` edit it and stores it
// back ("[]" when empty).
Status update_kb_documents(db::Database& db, db::SettingsKeyLocks& locks, int64_t account_id,
                           const std::function<void(nlohmann::json& documents)>& change);

// Creates raw/, wiki/ and the three kind folders (failures ignored) and the default schema.md
// when missing; returns `brain`. The knowledge base is private to the node's user: every folder
// of the layout is made 0700 (one left looser by an older version is narrowed) and every file
// written is 0600.
std::filesystem::path ensure_brain_layout(const std::filesystem::path& brain);

// {"pages": [page entries], "count": n} over wiki/sources, wiki/entities and wiki/concepts.
nlohmann::json list_wiki_pages(const std::filesystem::path& brain);

std::string wiki_page_title(std::string_view text, std::string_view fallback_stem);
std::string wiki_page_summary(std::string_view text);
std::vector<std::string> extract_wiki_links(std::string_view text);
std::string ensure_page_section(std::string_view text, std::string_view heading,
                                const std::vector<std::string>& items);
// The page is `relative` under `brain` ("wiki/entities/ada.md").
void upsert_wiki_page(const std::filesystem::path& brain, std::string_view relative, std::string_view title,
                      std::string_view summary, std::string_view heading,
                      const std::vector<std::string>& items, std::string_view source_title);
// Rewrites wiki/index.md from the listing.
void rebuild_wiki_index(const std::filesystem::path& brain);

std::string unix_seconds_text();

inline constexpr uint64_t kMaxBrainFileBytes = 64ull << 20;

// The text of the file `relative` names under `brain` when it can be read and is valid UTF-8;
// nothing otherwise. The path is confined to the brain folder and a symbolic link at the file is
// never followed, so a link planted among the pages reads as no page.
std::optional<std::string> read_brain_text(const std::filesystem::path& brain, std::string_view relative);
// Replaces the contents of the file `relative` names under `brain` (its folder must exist)
// atomically, through a new 0600 file beside it that then takes its name; false when that failed.
bool write_brain_text(const std::filesystem::path& brain, std::string_view relative, std::string_view text);

}  // namespace sivo::api::knowledge
