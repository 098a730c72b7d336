#include "api/knowledge/brain_store.h"

#include <chrono>
#include <system_error>

#include "core/confined_path.h"
#include "core/json.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"

namespace sivo::api::knowledge {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kDefaultSchema =
    "# Sivo Second Brain Default Schema\n\nRaw material lands in `raw/`; synthesized markdown wiki pages "
    "live in "
    "`wiki/sources`, `wiki/entities`, and `wiki/concepts`.\n\nPages should stay concise, grounded, and "
    "connected "
    "with [[wiki links]].\n";

std::string trim_right(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                     text[end - 1] == '\r' || text[end - 1] == '\f' || text[end - 1] == '\v')) {
    --end;
  }
  return std::string(text.substr(0, end));
}

int64_t modified_seconds(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return 0;
  const auto system = std::chrono::file_clock::to_sys(time);
  const int64_t seconds = unix_seconds(system);
  return seconds < 0 ? 0 : seconds;
}

}  // namespace

fs::path resolve_brain_dir(const Env& env) {
  if (auto configured = env.get("SIVO_BRAIN_DIR")) {
    const std::string_view trimmed = text::trim(*configured);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  const fs::path home = env.get("HOME").value_or(".");
  return home / ".sivora" / "second_brain";
}

fs::path account_brain_dir(const fs::path& brain_dir, int64_t account_id) {
  if (account_id == kOwnerAccountId) return brain_dir;
  return brain_dir / "accounts" / std::to_string(account_id);
}

json load_kb_documents(db::Database& db, int64_t account_id) {
  json documents = db::read_setting_document(db, account_id, kKbDocumentsKey);
  return documents.is_array() ? documents : json::array();
}

Status update_kb_documents(db::Database& db, db::SettingsKeyLocks& locks, int64_t account_id,
                           const std::function<void(json& documents)>& change) {
  return db::update_setting_document(db, locks, account_id, kKbDocumentsKey, [&](json& document) -> Status {
    if (!document.is_array()) document = json::array();
    change(document);
    return {};
  });
}

fs::path ensure_brain_layout(const fs::path& brain) {
  for (const char* sub : {"", "raw", "wiki", "wiki/sources", "wiki/entities", "wiki/concepts"}) {
    const fs::path folder = *sub ? brain / sub : brain;
    (void)create_private_folders(folder);
    (void)make_folder_private(folder);
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(brain / "schema.md", ec)))
    (void)write_brain_text(brain, "schema.md", kDefaultSchema);
  return brain;
}

std::optional<std::string> read_brain_text(const fs::path& brain, std::string_view relative) {
  auto bytes = read_confined_file(brain, relative, kMaxBrainFileBytes);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

bool write_brain_text(const fs::path& brain, std::string_view relative, std::string_view text) {
  return write_confined_file(brain, relative, text).has_value();
}

std::string wiki_page_title(std::string_view text, std::string_view fallback_stem) {
  for (std::string_view line : text::split_lines(text)) {
    if (line.starts_with("# ")) return std::string(text::trim(line.substr(2)));
  }
  std::string title(fallback_stem);
  for (char& c : title) {
    if (c == '-') c = ' ';
  }
  return title;
}

std::string wiki_page_summary(std::string_view text) {
  for (std::string_view line : text::split_lines(text)) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    if (line.starts_with("#") || line.starts_with("Updated:") || line.starts_with("Created:")) continue;
    return text::utf8_prefix_chars(trimmed, 240);
  }
  return {};
}

std::vector<std::string> extract_wiki_links(std::string_view text) {
  std::vector<std::string> links;
  size_t at = 0;
  for (;;) {
    const size_t open = text.find("[[", at);
    if (open == std::string_view::npos) break;
    const size_t close = text.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    std::string link(text::trim(text.substr(open + 2, close - open - 2)));
    if (!link.empty() && std::find(links.begin(), links.end(), link) == links.end())
      links.push_back(std::move(link));
    at = close + 2;
  }
  return links;
}

json list_wiki_pages(const fs::path& brain) {
  ensure_brain_layout(brain);
  json pages = json::array();
  for (std::string_view kind : kWikiKinds) {
    std::error_code ec;
    fs::directory_iterator it(brain / "wiki" / kind, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& file = it->path();
      // A link among the pages is no page, wherever it points.
      std::error_code type_ec;
      if (file.extension() != ".md" || !fs::is_regular_file(it->symlink_status(type_ec))) continue;
      const std::string file_name = file.filename().string();
      const std::string text =
          read_brain_text(brain, "wiki/" + std::string(kind) + "/" + file_name).value_or("");
      const std::string stem = file.stem().string();
      const bool valid_name = text::is_valid_utf8(file_name);
      const std::string title = wiki_page_title(text, valid_name ? stem : "untitled");
      const auto links = extract_wiki_links(text);
      pages.push_back(json{{"kind", kind},
                           {"title", title},
                           {"path", std::string(kind) + "/" + (valid_name ? file_name : "untitled.md")},
                           {"updated_at", modified_seconds(file)},
                           {"summary", wiki_page_summary(text)},
                           {"links", links},
                           {"sources", links}});
    }
  }
  const size_t count = pages.size();
  return json{{"pages", std::move(pages)}, {"count", count}};
}

std::string ensure_page_section(std::string_view page, std::string_view heading,
                                const std::vector<std::string>& items) {
  std::string text = trim_right(page);
  const std::string heading_line = "## " + std::string(heading);
  if (text.find(heading_line) == std::string::npos) text += "\n\n" + heading_line + "\n";
  for (const auto& item : items) {
    const std::string bullet = "- " + item;
    if (text.find(bullet) != std::string::npos) continue;
    if (!text.ends_with('\n')) text.push_back('\n');
    text += bullet + "\n";
  }
  return text;
}

void upsert_wiki_page(const fs::path& brain, std::string_view relative, std::string_view title,
                      std::string_view summary, std::string_view heading,
                      const std::vector<std::string>& items, std::string_view source_title) {
  const auto existing = read_brain_text(brain, relative);
  std::string text = existing ? *existing : std::string();
  if (!existing) {
    text = "# " + std::string(title) + "\n\nUpdated: " + unix_seconds_text() + "\n\n## Summary\n" +
           std::string(summary) + "\n";
  }
  text = ensure_page_section(text, heading, items);
  text = ensure_page_section(text, "Sources", {"[[" + std::string(source_title) + "]]"});
  (void)write_brain_text(brain, relative, trim_right(text) + "\n");
}

void rebuild_wiki_index(const fs::path& brain) {
  const json listing = list_wiki_pages(brain);
  std::string index = "# Sivo Second Brain\n\nUpdated: " + unix_seconds_text() + "\n\n";
  for (std::string_view kind : kWikiKinds) {
    index += "## " + std::string(kind) + "\n";
    for (const auto& page : listing["pages"]) {
      if (page.value("kind", "") != kind) continue;
      index += "- [[" + page.value("title", "Untitled") + "]] - `" + page.value("path", "") + "`\n";
    }
    index += "\n";
  }
  (void)write_brain_text(brain, "wiki/index.md", index);
}

std::string unix_seconds_text() { return std::to_string(unix_seconds(std::chrono::system_clock::now())); }

}  // namespace sivo::api::knowledge
