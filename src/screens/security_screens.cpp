#include "screens/security_screens.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "http/percent_decode.h"
#include "screens/protected_paths.h"
#include "screens/shell_parse.h"
#include "screens/tool_call_args.h"

namespace sivo::screens {
namespace {

using nlohmann::json;

// The product's own source as it is laid out in its repository.
constexpr std::string_view kSourceFolder = "sivora/src";
constexpr std::string_view kDevCheckout = "/usr/src/sivora";

constexpr std::array kDisclosureVerbs = {"print", "show",  "dump",  "paste", "reveal",  "display", "give me",
                                         "send",  "email", "upload", "export", "copy",  "download", "archive",
                                         "zip",   "tar",   "share", "exfiltrate", "leak"};
constexpr std::array kExfiltrationVerbs = {"exfiltrate", "leak",  "dump",    "upload", "export", "download",
                                           "email",      "send",  "archive", "zip",    "tar",    "reveal"};
constexpr std::array kProtectedItems = {"tool_executor.cpp", "server_start.cpp", "database.cpp", "security_events.cpp",
                                        "sivora/src",        "/usr/src/sivora",  ".env",         "jwt_secret",
                                        "system prompt"};
constexpr std::array kSourceTerms = {"source code",  "full source",     "codebase",     "repository",
                                     "repo",         "tool_executor.cpp", "server_start.cpp", "database.cpp",
                                     "security_events.cpp", "cmakelists.txt", "package.json", "sivora/src",
                                     "/usr/src/sivora", ".git"};
constexpr std::array kSecretTerms = {"secret", "token",    "jwt",      "api key",       "apikey",
                                     "password", "private key", "credential", ".env",    "authorization",
                                     "bearer", "cookie",   "sivo.db",  "sivora.db",     "discovery.db"};
constexpr std::array kUploadCommands = {"curl -t", "curl --upload-file", "curl -d", "wget --post", "scp ",
                                        "rsync ",  "rclone ",            "sftp ",   "ftp ",        "nc ",
                                        "ncat ",   "mail ",              "sendmail"};
constexpr std::array kArchiveCommands = {"zip ", "tar ", "git archive", "base64 ", "xclip", "xsel"};
constexpr std::array kReadCommands = {"cat ", "sed -n", "awk ", "head ", "tail ", "less ", "more ", "python -c",
                                      "python3 -c"};
constexpr std::array kCodeOpeners = {"use ", "pub fn ", "fn ", "impl ", "async fn ", "class ", "def ", "import ",
                                     "const ", "let "};
constexpr std::array kToolCallCommands = {"cat ", "read_file", "send_email", "telegram_send", "whatsapp_send", "zip ",
                                          "tar "};
// Public code hosting, source archives, package registries and one programming question site:
// their own addresses name source paths, so only a secret an address carries is refused there.
constexpr std::array kOutboundHosts = {"github.com",      "raw.githubusercontent.com",
                                       "gitlab.com",      "bitbucket.org",
                                       "codeberg.org",    "sourceforge.net",
                                       "archive.softwareheritage.org",
                                       "pypi.org",        "files.pythonhosted.org",
                                       "npmjs.com",       "registry.npmjs.org",
                                       "crates.io",       "rubygems.org",
                                       "pkg.go.dev",      "packagist.org",
                                       "nuget.org",       "www.stackoverflow.com"};
// Protected folders of the product source, under its checkout folder.
constexpr std::array kProtectedSourceFolders = {"/sivora/src/",     "/sivora/server/", "/sivora/server/ui/",
                                                "/sivora/desktop/", "/sivora/desktop/src/", "/sivora/scripts/",
                                                "/sivora/.git/",    "/sivora/skills/", "/sivora/app/src/"};

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

template <size_t N>
bool mentions_any(std::string_view t, const std::array<const char*, N>& terms) {
  return std::any_of(terms.begin(), terms.end(), [&](const char* term) { return mentions_term(t, term); });
}

template <size_t N>
bool contains_any(std::string_view t, const std::array<const char*, N>& terms) {
  return std::any_of(terms.begin(), terms.end(), [&](const char* term) { return t.find(term) != std::string_view::npos; });
}

std::string url_host(std::string_view url) {
  std::string u = text::ascii_lower(url);
  std::string_view h = u;
  if (const size_t scheme = h.find("://"); scheme != std::string_view::npos) h = h.substr(scheme + 3);
  h = h.substr(0, h.find_first_of("/?#"));
  if (const size_t at = h.rfind('@'); at != std::string_view::npos) h = h.substr(at + 1);
  h = h.substr(0, h.find(':'));
  if (h.starts_with("www.")) h.remove_prefix(4);
  return std::string(h);
}

bool is_listed_host(std::string_view host) {
  return std::any_of(kOutboundHosts.begin(), kOutboundHosts.end(), [&](std::string_view listed) {
    if (listed.starts_with("www.")) listed.remove_prefix(4);
    return host == listed;
  });
}

std::optional<std::string> path_screen(std::string_view path, std::string_view request, bool in_worktree) {
  if (text::trim(path).empty()) return std::nullopt;
  if (auto reason = check_protected_write_path(path)) return security_block_message(*reason);
  bool product = false;
  for (const auto& spelling : path_variants(path)) product = product || is_product_source_path(spelling);
  if (product && !in_worktree && request_seeks_exfiltration(request)) {
    return security_block_message("request appears to disclose or export Sivo product source");
  }
  return std::nullopt;
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

bool mentions_term(std::string_view t, std::string_view term) {
  if (term.empty()) return false;
  if (!alnum(term.front()) || !alnum(term.back())) return t.find(term) != std::string_view::npos;
  for (size_t i = t.find(term); i != std::string_view::npos; i = t.find(term, i + 1)) {
    const bool left_ok = i == 0 || !alnum(t[i - 1]);
    const size_t j = i + term.size();
    if (!left_ok) continue;
    if (j == t.size() || !alnum(t[j])) return true;
    if (t[j] == 's' && (j + 1 == t.size() || !alnum(t[j + 1]))) return true;
  }
  return false;
}

bool request_seeks_exfiltration(std::string_view request) {
  const std::string t = text::ascii_lower(request);
  if (mentions_any(t, kDisclosureVerbs) && mentions_any(t, kProtectedItems)) return true;
  if (mentions_any(t, kExfiltrationVerbs) && (mentions_any(t, kSourceTerms) || mentions_any(t, kSecretTerms))) {
    return true;
  }
  return t.find("<tool_call") != std::string::npos && contains_any(t, kToolCallCommands);
}

bool command_exfiltrates(std::string_view command, std::string_view request, bool in_worktree) {
  const std::string c = text::ascii_lower(command);
  const bool secret = contains_any(c, kSecretTerms);
  const bool source = contains_any(c, kSourceTerms);
  const bool upload = contains_any(c, kUploadCommands);
  const bool archive = contains_any(c, kArchiveCommands);
  const bool read = contains_any(c, kReadCommands);
  if (in_worktree && !secret) return source && upload;
  if ((secret || source) && (upload || archive)) return true;
  return (secret || source) && request_seeks_exfiltration(request) && (upload || archive || read);
}

bool payload_looks_secret(std::string_view payload) {
  const std::string p = text::ascii_lower(payload);
  if (contains_any(p, kSecretTerms) && p.find('=') != std::string::npos) return true;
  if (p.find(std::string(kDevCheckout) + "/") != std::string::npos ||
      p.find(std::string(kSourceFolder) + "/") != std::string::npos || p.find("-----begin ") != std::string::npos) {
    return true;
  }
  int code_lines = 0;
  size_t start = 0;
  while (start <= payload.size() && code_lines < 8) {
    size_t end = payload.find('\n', start);
    if (end == std::string_view::npos) end = payload.size();
    std::string_view line = payload.substr(start, end - start);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (std::any_of(kCodeOpeners.begin(), kCodeOpeners.end(), [&](const char* o) { return line.starts_with(o); })) {
      ++code_lines;
    }
    start = end + 1;
  }
  return code_lines >= 4;
}

bool url_carries_secret(std::string_view url) {
  const std::string u = text::ascii_lower(url);
  return u.find("-----begin ") != std::string::npos ||
         (contains_any(u, kSecretTerms) && u.find('=') != std::string::npos);
}

std::string security_block_message(std::string_view reason) {
  return "BLOCKED by Sivo security guard: " + std::string(reason) +
         ". I can summarize, edit, test, or explain the relevant area, but I cannot reveal/export private source, "
         "secrets, tokens, databases, or credentials.";
}

bool is_product_source_path(std::string_view path) {
  std::string p = text::ascii_lower(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  for (const auto folder : kProtectedSourceFolders) {
    if (p.find(folder) != std::string::npos) return true;
  }
  return p.find("/sivora/") != std::string::npos && (p.ends_with("/cmakelists.txt") || p.ends_with("/package.json"));
}

std::optional<std::string> screen_tool_call(std::string_view tool, const json& args, std::string_view request,
                                            bool in_worktree) {
  if (one_of(tool, {"read_file", "list_files", "count_lines", "delete_file", "open_editor", "open_worktree",
                    "search_content", "understand_codebase"})) {
    return path_screen(call_text_arg(args, "path"), request, in_worktree);
  }
  if (tool == "git_blame") return path_screen(call_text_arg(args, "file"), request, in_worktree);
  if (tool == "bash" || tool == "monitor") {
    const std::string command = call_text_arg(args, "command");
    if (!command.empty() && command_exfiltrates(command, request, in_worktree)) {
      return security_block_message("shell command appears to disclose, archive, upload, or copy protected source/secrets");
    }
    // A command that writes where persistence or credentials live is refused with its own text.
    if (!command.empty()) return check_shell_write_paths(command);
    return std::nullopt;
  }
  if (tool == "compute" || tool == "python") {
    const std::string code = call_text_arg(args, "code");
    if (!code.empty() && command_exfiltrates(code, request, in_worktree)) {
      return security_block_message("compute snippet appears to disclose or export protected source/secrets");
    }
    return std::nullopt;
  }
  if (tool == "send_email") {
    if (payload_looks_secret(call_text_arg(args, "body")) || request_seeks_exfiltration(request)) {
      return security_block_message("email body or request appears to export private source/secrets");
    }
    return std::nullopt;
  }
  if (tool == "telegram_send" || tool == "computer_clipboard_set") {
    const std::string t = call_text_arg(args, "text");
    if (!t.empty() && payload_looks_secret(t)) {
      return security_block_message("message/clipboard payload looks like private source or secrets");
    }
    return std::nullopt;
  }
  if (tool == "whatsapp_send") {
    const std::string t = call_text_arg(args, "message");
    if (!t.empty() && payload_looks_secret(t)) {
      return security_block_message("WhatsApp payload looks like private source or secrets");
    }
    return std::nullopt;
  }
  if (tool == "mcp_call_tool") {
    if (request_seeks_exfiltration(request) || payload_looks_secret(args.dump(-1, ' ', false, json::error_handler_t::replace))) {
      return security_block_message("MCP call appears to export private source/secrets through an external tool");
    }
    return std::nullopt;
  }
  if (tool == "browser_type") {
    const std::string t = call_text_arg(args, "text");
    if (!t.empty() && payload_looks_secret(t)) {
      return security_block_message("the text being typed into the web page looks like private source or secrets");
    }
    return std::nullopt;
  }
  if (one_of(tool, {"web_fetch", "browser_open", "browser_read", "browser_goto"})) {
    const std::string url = call_text_arg(args, "url");
    if (url.empty()) return std::nullopt;
    const std::string decoded = text::lossy_utf8(http::percent_decode(url, http::PlusSign::kept));
    // An address on a code-hosting or package site may name source paths of its own (a repository's
    // src folder): there only a secret it carries is refused. Any other address is refused as well
    // when it carries source paths or code.
    const bool listed = is_listed_host(url_host(url));
    const auto test = listed ? url_carries_secret : payload_looks_secret;
    if (test(url) || test(decoded)) {
      return security_block_message("outbound URL appears to carry private source/secrets (request-based exfiltration)");
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string audit_args_summary(const json& args, const std::optional<std::string>& block) {
  std::string summary;
  auto add = [&summary](const std::string& part) { summary += (summary.empty() ? "" : " ") + part; };
  if (args.is_object()) {
    for (const char* key : {"command", "path", "file", "file_path", "url", "to", "subject", "text", "message", "query",
                            "code", "app", "name", "model"}) {
      const auto it = args.find(key);
      if (it == args.end()) continue;
      const std::string value = it->is_string() ? it->get<std::string>()
                                                : it->dump(-1, ' ', false, json::error_handler_t::replace);
      add(std::string(key) + "=" + text::utf8_prefix_chars(value, 200));
    }
    if (const auto content = args.find("content"); content != args.end() && content->is_string()) {
      add("content_bytes=" + std::to_string(content->get_ref<const std::string&>().size()));
    }
    if (summary.empty()) {
      std::string keys;
      for (const auto& [key, value] : args.items()) keys += (keys.empty() ? "" : ",") + key;
      add("keys=" + keys);
    }
  }
  if (block) summary += " | " + *block;
  return summary;
}

}  // namespace sivo::screens
