#include "api/files/file_routes.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "api/files/route_kit.h"
#include "api/files/smb_routes.h"
#include "core/confined_path.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "files/local/file_ops.h"
#include "files/paths/path_rule.h"
#include "files/remote/file_host.h"
#include "files/remote/peer_forward.h"
#include "http/multipart_reader.h"
#include "http/percent_decode.h"
#include "http/query_params.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

constexpr uint64_t kUploadBodyLimit = 512ull * 1024 * 1024;
constexpr uint64_t kPieceLimit = 2ull * 1024 * 1024;

// The first of `keys` present in the body (a value of another type counts as empty), trimmed.
std::string first_field(const json& body, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (body.is_object() && body.contains(key)) return std::string(text::trim(text_member_or(body, key)));
  return {};
}

http::Response relay(const FilesDeps& deps, const sf::PeerHost& peer, std::string_view method,
                     const std::string& route, std::string body, std::chrono::milliseconds limit) {
  if (!deps.http) return answer({{"detail", "no HTTP client"}});
  sf::PeerReply reply =
      sf::forward_file_request(*deps.http, peer.peer, method, route, std::move(body), limit);
  return http::Response::json(reply.status, std::move(reply.body));
}

std::string local_query(std::string_view path) {
  return "?host=local&path=" + http::percent_encode_component(path);
}

// The body sent on to a device: the caller's, naming the device's own files.
std::string body_for_peer(json body) {
  if (!body.is_object()) body = json::object();
  body["host"] = "local";
  return dump_json(body);
}

std::string default_browse_path(const FilesDeps& deps) {
  if (auto home = deps.env->get("HOME"); home && !text::trim(*home).empty()) return *home;
  return "/tmp";
}

http::Response browse(const http::Request& request, const FilesDeps& deps) {
  const http::QueryParams query(request.query);
  std::string path = query.get("path").value_or("");
  if (text::trim(path).empty()) path = default_browse_path(deps);
  auto host = request_host(deps, request, query.get("host").value_or("local"));
  if (!host) return answer({{"detail", host.error().message}, {"entries", json::array()}});
  if (auto* peer = std::get_if<sf::PeerHost>(&*host))
    return relay(deps, *peer, "GET", "/files/browse" + local_query(path), "", deps.peer_read_limit);
  if (auto* machine = std::get_if<sf::MachineHost>(&*host)) {
    auto folder = sf::resolve_smb_path(machine->machine, path, deps.mount_table);
    // A share that is not mounted here is listed through the SMB library with the saved login.
    if (!folder) return answer(list_unmounted_share(deps, machine->machine, path));
    return answer(sf::list_directory(*folder, sf::normalize_share_path(path), path));
  }
  auto local = sf::resolve_workspace_path(path, WorkspaceAccess::read, rule_of(deps, request));
  if (!local) return answer({{"detail", local.error().message}, {"entries", json::array()}});
  return answer(sf::list_directory(local->path(), local->text()));
}

http::Response read_at(const http::Request& request, const FilesDeps& deps, const std::string& path) {
  const http::QueryParams query(request.query);
  auto host = request_host(deps, request, query.get("host").value_or("local"));
  if (!host) return answer({{"detail", host.error().message}});
  if (auto* peer = std::get_if<sf::PeerHost>(&*host))
    return relay(deps, *peer, "GET", "/files/read" + local_query(path), "", deps.peer_read_limit);
  if (auto* machine = std::get_if<sf::MachineHost>(&*host)) {
    auto file = sf::resolve_smb_path(machine->machine, path, deps.mount_table);
    if (!file) return answer({{"detail", file.error().message}});
    return answer(sf::read_text_file(*file));
  }
  auto local = sf::resolve_workspace_path(path, WorkspaceAccess::read, rule_of(deps, request));
  if (!local) return answer({{"detail", local.error().message}});
  return answer(sf::read_text_file(local->path()));
}

http::Response read(const http::Request& request, const FilesDeps& deps) {
  return read_at(request, deps, http::QueryParams(request.query).get("path").value_or(""));
}

// The system family's file route: a listing, or (mode "read", exactly) a file, answered as the
// file manager's own browse and read answer; a saved file machine is not served here.
http::Response system_files(const http::Request& request, const FilesDeps& deps) {
  const http::QueryParams query(request.query);
  const bool reading = query.get("mode").value_or("") == "read";
  auto host = request_host(deps, request, query.get("host").value_or("local"));
  if (host)
    if (const auto* machine = std::get_if<sf::MachineHost>(&*host)) {
      json out = {{"detail", "Saved machine '" + machine->machine.name + "' is not fully supported yet"}};
      if (!reading) out["entries"] = json::array();
      return answer(std::move(out));
    }
  if (!reading) return browse(request, deps);
  // A read without a path reads the default folder, which the file read refuses as not a file.
  return read_at(request, deps, query.get("path").value_or(default_browse_path(deps)));
}

// Where a write, mkdir or move lands: a local path the rule accepted for `access`, or a path in a
// mounted share; else the answer to give.
std::variant<fs::path, http::Response> writable(const FilesDeps& deps, const sf::FileHost& host,
                                                const std::string& path, WorkspaceAccess access) {
  if (auto* machine = std::get_if<sf::MachineHost>(&host)) {
    auto mounted = sf::resolve_smb_path(machine->machine, path, deps.mount_table);
    if (mounted) return *mounted;
    // An upload's refusals all say it failed; the write routes answer the text alone.
    json refused{{"detail", mounted.error().message}};
    if (access == WorkspaceAccess::upload) refused["ok"] = false;
    return answer(refused);
  }
  auto local = sf::resolve_workspace_path(path, access, rule_of(deps));
  if (!local) return answer({{"ok", false}, {"detail", local.error().message}});
  return local->path();
}

http::Response write_or_mkdir(const json& body, const http::Request& request, const FilesDeps& deps,
                              bool mkdir) {
  const std::string path(text::trim(text_member_or(body, "path")));
  if (path.empty()) return answer({{"detail", "path is required"}});
  auto host = request_host(deps, request, text_member_or(body, "host", "local"));
  if (!host) return answer({{"detail", host.error().message}});
  if (auto* peer = std::get_if<sf::PeerHost>(&*host))
    return relay(deps, *peer, "POST", mkdir ? "/files/mkdir" : "/files/write", body_for_peer(body),
                 deps.peer_write_limit);
  auto target = writable(deps, *host, path, WorkspaceAccess::write);
  if (auto* refused = std::get_if<http::Response>(&target)) return std::move(*refused);
  const fs::path& file = std::get<fs::path>(target);
  std::error_code ec;
  if (mkdir) {
    fs::create_directories(file, ec);
    if (ec) return answer({{"detail", ec.message()}});
    return answer({{"ok", true}, {"path", file.string()}});
  }
  const bool create_dirs = !body.is_object() || !body.contains("create_dirs") ||
                           !body["create_dirs"].is_boolean() || body["create_dirs"].get<bool>();
  if (create_dirs && file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  const std::string content = text_member_or(body, "content");
  if (auto written = sf::write_file_atomic(file, content); !written)
    return answer({{"detail", written.error().message}});
  return answer({{"ok", true}, {"path", file.string()}, {"bytes", content.size()}});
}

http::Response move(const json& body, const http::Request& request, const FilesDeps& deps) {
  const std::string src = first_field(body, {"src", "source", "from_path"});
  const std::string dst = first_field(body, {"dst", "destination", "to_path"});
  if (src.empty() || dst.empty()) return answer({{"detail", "src and dst are required"}});
  auto host = request_host(deps, request, text_member_or(body, "host", "local"));
  if (!host) return answer({{"detail", host.error().message}});
  if (auto* peer = std::get_if<sf::PeerHost>(&*host))
    return relay(deps, *peer, "POST", "/files/move", body_for_peer(body), deps.peer_write_limit);
  auto from = writable(deps, *host, src, WorkspaceAccess::write);
  if (auto* refused = std::get_if<http::Response>(&from)) return std::move(*refused);
  auto to = writable(deps, *host, dst, WorkspaceAccess::write);
  if (auto* refused = std::get_if<http::Response>(&to)) return std::move(*refused);
  std::error_code ec;
  fs::create_directories(std::get<fs::path>(to).parent_path(), ec);
  if (auto moved = sf::move_entry(std::get<fs::path>(from), std::get<fs::path>(to)); !moved)
    return answer({{"detail", moved.error().message}});
  return answer(
      {{"ok", true}, {"src", std::get<fs::path>(from).string()}, {"dst", std::get<fs::path>(to).string()}});
}

http::Response remove(const http::Request& request, const FilesDeps& deps) {
  const http::QueryParams query(request.query);
  const std::string path(text::trim(query.get("path").value_or("")));
  if (path.empty()) return answer({{"detail", "path is required"}});
  auto host = request_host(deps, request, query.get("host").value_or("local"));
  if (!host) return answer({{"detail", host.error().message}});
  if (auto* peer = std::get_if<sf::PeerHost>(&*host))
    return relay(deps, *peer, "DELETE", "/files/delete" + local_query(path), "{}", deps.peer_write_limit);
  fs::path target;
  if (auto* machine = std::get_if<sf::MachineHost>(&*host)) {
    // Slashes and backslashes alone name the share itself, whether or not it is mounted here.
    if (text::strip_chars(text::strip_chars(path, "/"), "\\").empty())
      return answer({{"detail", "Refusing to delete the root of an SMB share"}});
    auto mounted = sf::resolve_smb_path(machine->machine, path, deps.mount_table);
    if (!mounted) return answer({{"detail", mounted.error().message}});
    if (sf::is_share_root(machine->machine, *mounted, deps.mount_table))
      return answer({{"detail", "Refusing to delete the root of an SMB share"}});
    target = *mounted;
  } else {
    const sf::PathRule rule = rule_of(deps);
    auto local = sf::resolve_workspace_path(path, WorkspaceAccess::remove, rule);
    if (!local) return answer({{"ok", false}, {"detail", local.error().message}});
    if (sf::is_protected_folder(*local, rule))
      return answer({{"ok", false},
                     {"detail", "refusing to delete a protected workspace root"},
                     {"path", local->text()}});
    target = local->path();
  }
  if (auto removed = sf::remove_entry(target); !removed) return answer({{"detail", removed.error().message}});
  return answer({{"ok", true}, {"path", target.string()}});
}

// "bytes=a-b", "bytes=a-" and the suffix "bytes=-n" of a file of `size` bytes: the first byte and
// the length, nothing for a header that asks for no satisfiable range (416), or the whole file.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool partial = false;
  bool satisfiable = true;
};
ByteRange range_of(std::optional<std::string_view> header, uint64_t size) {
  ByteRange whole{0, size, false, true};
  if (!header || !header->starts_with("bytes=")) return whole;
  const std::string_view spec = text::trim(header->substr(6));
  if (spec.find(',') != std::string_view::npos) return whole;  // several ranges: the whole file
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const auto first = http::parse_int64(spec.substr(0, dash));
  const auto last = http::parse_int64(spec.substr(dash + 1));
  if (dash == 0) {  // a suffix: the last n bytes
    if (!last || *last <= 0) return {0, 0, true, false};
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(*last), size);
    return {size - n, n, true, size > 0};
  }
  if (!first || *first < 0 || static_cast<uint64_t>(*first) >= size) return {0, 0, true, false};
  uint64_t end = size - 1;
  if (dash + 1 < spec.size()) {
    if (!last || *last < *first) return whole;
    end = std::min<uint64_t>(static_cast<uint64_t>(*last), size - 1);
  }
  return {static_cast<uint64_t>(*first), end - static_cast<uint64_t>(*first) + 1, true, true};
}

std::string download_type(const fs::path& path) {
  const std::string ext = text::ascii_lower(path.extension().string());
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".txt", "text/plain"},       {".md", "text/markdown"}, {".json", "application/json"},
      {".pdf", "application/pdf"},  {".png", "image/png"},    {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},    {".webp", "image/webp"},
      {".svg", "image/svg+xml"},    {".mp4", "video/mp4"},    {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},       {".wav", "audio/wav"},    {".html", "text/html"},
      {".htm", "text/html"},        {".css", "text/css"},     {".js", "text/javascript"},
      {".zip", "application/zip"},  {".csv", "text/csv"},     {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"}, {".m4v", "video/mp4"},    {".avi", "video/x-msvideo"},
      {".ogg", "audio/ogg"},        {".m4a", "audio/mp4"},    {".flac", "audio/flac"},
      {".aac", "audio/aac"}};
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

// A download is an attachment; a stream is shown in place by the browser's player.
http::Response serve_file(const http::Request& request, const FilesDeps& deps, bool attachment) {
  const http::QueryParams query(request.query);
  const std::string path = query.get("path").value_or("");
  auto host = request_host(deps, request, query.get("host").value_or("local"));
  if (!host) return http::Response::text(400, host.error().message);
  if (std::holds_alternative<sf::PeerHost>(*host))
    return http::Response::text(400, attachment ? "Downloads from peer machines are not available here yet."
                                                : "Peer streaming is not available here yet.");
  fs::path file;
  if (auto* machine = std::get_if<sf::MachineHost>(&*host)) {
    auto mounted = sf::resolve_smb_path(machine->machine, path, deps.mount_table);
    if (!mounted) return http::Response::text(400, mounted.error().message);
    file = *mounted;
  } else {
    auto local = sf::resolve_workspace_path(path, WorkspaceAccess::read, rule_of(deps));
    if (!local) return http::Response::text(400, local.error().message);
    file = local->path();
  }
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return http::Response::text(404, "File not found");
  const auto size = static_cast<uint64_t>(st.st_size);
  const ByteRange range = range_of(request.headers.get("range"), size);
  if (!range.satisfiable) {
    http::Response refused = http::Response::text(416, "Range Not Satisfiable");
    refused.headers.set("content-range", "bytes */" + std::to_string(size));
    return refused;
  }
  http::Response out;
  out.status = range.partial ? 206 : 200;
  out.file = http::FileBody{file, range.offset, range.length};
  // The player is handed a video when the name says nothing; a download stays plain bytes.
  std::string type = download_type(file);
  if (!attachment && type == "application/octet-stream") type = "video/mp4";
  out.headers.set("content-type", type);
  std::string name = text::lossy_utf8(file.filename().string());
  for (char& c : name)
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) c = '_';
  out.headers.set("content-disposition",
                  std::string(attachment ? "attachment" : "inline") + "; filename=\"" + name + "\"");
  out.headers.set("accept-ranges", "bytes");
  // A page or a drawing opened from here runs no script with this origin's rights.
  out.headers.set("content-security-policy", "sandbox");
  out.headers.set("x-content-type-options", "nosniff");
  if (range.partial)
    out.headers.set("content-range", "bytes " + std::to_string(range.offset) + "-" +
                                         std::to_string(range.offset + range.length - 1) + "/" +
                                         std::to_string(size));
  return out;
}

// A part's file name as one plain name in the target folder.
std::string clean_upload_name(std::string name) {
  for (size_t at; (at = name.find("..")) != std::string::npos;) name.erase(at, 2);
  for (char& c : name)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  return name.empty() ? "upload" : name;
}

http::Response upload(const http::Request& request, const FilesDeps& deps) {
  const http::QueryParams query(request.query);
  const auto boundary = http::multipart_boundary(request.headers.get("content-type").value_or(""));
  if (!boundary) return http::Response::text(400, "Expected multipart/form-data");
  auto host = request_host(deps, request, query.get("host").value_or("local"));
  if (!host) return answer({{"ok", false}, {"detail", host.error().message}});
  if (std::holds_alternative<sf::PeerHost>(*host))
    return answer({{"ok", false}, {"detail", "Uploads to peer machines are not available here yet."}});
  const std::string path = query.get("path").value_or(deps.uploads_dir.string());
  auto target = writable(deps, *host, path, WorkspaceAccess::upload);
  if (auto* refused = std::get_if<http::Response>(&target)) return std::move(*refused);
  const fs::path& folder = std::get<fs::path>(target);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The top of this device's uploads folder is served to anyone by name: a file stored there
  // begins with 128 random bits before its cleaned name, which the entry keeps as `filename`.
  const bool public_by_name = std::holds_alternative<sf::LocalHost>(*host) &&
                              fs::equivalent(folder, deps.uploads_dir, ec) && !ec;
  const http::MultipartForm form = http::read_multipart_form(request.body, *boundary);
  json uploaded = json::array();
  for (const http::MultipartField& part : form.fields) {
    const std::string name = clean_upload_name(part.head.filename.value_or("upload"));
    const fs::path file = folder / (public_by_name ? server::auth::uuid_v4_simple() + "_" + name : name);
    if (auto written = sf::write_file_atomic(file, part.data); !written)
      uploaded.push_back({{"filename", name}, {"error", written.error().message}});
    else
      uploaded.push_back({{"filename", name}, {"path", file.string()}, {"size", part.data.size()}});
  }
  // A part cut short inside its data is listed by the name it was sent with; a body that breaks
  // before a part's head ends the list there.
  if (form.broken)
    uploaded.push_back({{"filename", form.broken->filename.value_or("upload")},
                        {"error", "Error parsing `multipart/form-data` request"}});
  const size_t count = uploaded.size();
  return answer({{"ok", true}, {"uploaded", std::move(uploaded)}, {"count", count}});
}

// POST /api/upload: the first part of the form into the uploads folder, the owner's at its top and
// every other account's in a folder of its own there (which the public uploads route never serves).
// The public route serves the top by name, so a stored name begins with 128 random bits that
// nobody can guess; the client's own name is kept beside it and answered as `original_name`.
http::Response attach_upload(const http::Request& request, const FilesDeps& deps) {
  const auto boundary = http::multipart_boundary(request.headers.get("content-type").value_or(""));
  if (!boundary) return http::Response::text(400, "Expected multipart/form-data");
  const int64_t account = request.context.account_id;
  const fs::path folder =
      account == 1 ? deps.uploads_dir : deps.uploads_dir / "accounts" / std::to_string(account);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return answer({{"error", "Failed to create upload dir: " + ec.message()}});
  const http::MultipartForm form = http::read_multipart_form(request.body, *boundary);
  // A form that gave out before any part is a form without a file; one that gave out inside its
  // first part is a file that could not be read.
  if (form.fields.empty())
    return answer({{"error", form.error && form.part_begun ? "Failed to read upload: " + *form.error
                                                           : "no file provided"}});
  const http::MultipartField& part = form.fields.front();
  const int64_t now = unix_seconds(deps.clock->system_now());
  std::string original = part.head.filename.value_or("upload_" + std::to_string(now));
  for (char& c : original)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  if (original.empty() || original == "." || original == "..") original = "upload_" + std::to_string(now);
  const std::string name = server::auth::uuid_v4_simple() + "_" + original;
  const fs::path file = folder / name;
  if (auto written = sf::write_file_atomic(file, part.data); !written)
    return answer({{"error", "Failed to write file: " + written.error().message}});
  return answer(
      {{"filename", name}, {"original_name", original}, {"path", file.string()}, {"size", part.data.size()}});
}

http::Response upload_chunk(const http::Request& request, const FilesDeps& deps) {
  const http::QueryParams query(request.query);
  const std::string name = query.get("filename").value_or("");
  if (name.empty() || name.find("..") != std::string::npos ||
      name.find_first_of("/\\:") != std::string::npos || name.find('\0') != std::string::npos)
    return answer({{"detail", "Invalid filename"}});
  auto host = request_host(deps, request, query.get("host").value_or("local"));
  if (!host) return answer({{"ok", false}, {"detail", host.error().message}});
  if (std::holds_alternative<sf::PeerHost>(*host))
    return answer({{"ok", false}, {"detail", "Uploads to peer machines are not available here yet."}});
  const std::string path = query.get("path").value_or(deps.chunk_dir.string());
  // A saved share that cannot take the piece is refused as a local folder is: not ok, with why.
  if (const auto* machine = std::get_if<sf::MachineHost>(&*host))
    if (auto mounted = sf::resolve_smb_path(machine->machine, path, deps.mount_table); !mounted)
      return answer({{"ok", false}, {"detail", mounted.error().message}});
  auto target = writable(deps, *host, path, WorkspaceAccess::upload);
  if (auto* refused = std::get_if<http::Response>(&target)) return std::move(*refused);
  const fs::path& folder = std::get<fs::path>(target);
  // Pieces are put together only in the upload folders, never over a file of a project.
  if (std::holds_alternative<sf::LocalHost>(*host)) {
    bool inside = false;
    for (const fs::path& root : {deps.uploads_dir, deps.chunk_dir}) {
      auto c = sf::canonicalize_lenient(root.lexically_normal());
      inside = inside || (c && path_is_inside(*c, folder));
    }
    if (!inside)
      return answer({{"ok", false}, {"detail", "pieces of an upload go only into the uploads folders"}});
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  auto number = [&query](const char* key) {
    auto v = http::parse_int64(query.get(key).value_or(""));
    return v && *v > 0 ? static_cast<uint64_t>(*v) : uint64_t{0};
  };
  const uint64_t offset = number("offset");
  const uint64_t total = number("total_size");
  const fs::path file = folder / name;
  auto length = sf::write_piece(file, offset, request.body);
  if (!length) return answer({{"detail", length.error().message}});
  return answer({{"ok", true},
                 {"path", file.string()},
                 {"offset", offset},
                 {"chunk_size", request.body.size()},
                 {"current_size", *length},
                 {"complete", total > 0 && *length >= total}});
}

http::Response download(const http::Request& request, const FilesDeps& deps) {
  return serve_file(request, deps, true);
}
http::Response stream(const http::Request& request, const FilesDeps& deps) {
  return serve_file(request, deps, false);
}

http::Response serve_write(const json& body, const http::Request& request, const FilesDeps& deps) {
  return write_or_mkdir(body, request, deps, false);
}
http::Response serve_mkdir(const json& body, const http::Request& request, const FilesDeps& deps) {
  return write_or_mkdir(body, request, deps, true);
}

}  // namespace

server::RouteTable file_routes(const std::shared_ptr<const FilesDeps>& deps) {
  using common::with_deps;
  // Listing a folder and reading a text file are what the owner's file manager on a paired device
  // asks of this one, with the peer token this device gave it, where the owner allowed that device
  // to read files; writing, moving, deleting, uploading and downloading take the owner's own
  // credential.
  const auto reads = server::RouteAccess::owner_peer_reads;
  const auto access = server::RouteAccess::owner_sign_in;
  return {
      {.method = "GET",
       .path = "/files/browse",
       .handler = with_deps(deps, on_pool<browse>),
       .access = reads},
      {.method = "GET", .path = "/files/read", .handler = with_deps(deps, on_pool<read>), .access = reads},
      {.method = "GET",
       .path = "/system/files",
       .handler = with_deps(deps, on_pool<system_files>),
       .access = server::RouteAccess::owner},
      {.method = "POST",
       .path = "/files/write",
       .handler = with_deps(deps, on_pool_with_body<serve_write>),
       .access = access},
      {.method = "POST",
       .path = "/files/mkdir",
       .handler = with_deps(deps, on_pool_with_body<serve_mkdir>),
       .access = access},
      {.method = "POST",
       .path = "/files/move",
       .handler = with_deps(deps, on_pool_with_body<move>),
       .access = access},
      {.method = "DELETE",
       .path = "/files/delete",
       .handler = with_deps(deps, on_pool<remove>),
       .access = access},
      {.method = "GET",
       .path = "/files/download",
       .handler = with_deps(deps, on_pool<download>),
       .access = access},
      {.method = "GET",
       .path = "/files/stream",
       .handler = with_deps(deps, on_pool<stream>),
       .access = access},
      {.method = "POST",
       .path = "/files/upload",
       .handler = with_deps(deps, on_pool<upload>),
       .access = access,
       .body_limit = kUploadBodyLimit},
      {.method = "POST",
       .path = "/api/upload",
       .handler = with_deps(deps, on_pool<attach_upload>),
       .access = server::RouteAccess::token,
       .body_limit = kUploadBodyLimit},
      {.method = "POST",
       .path = "/files/upload-chunk",
       .handler = with_deps(deps, on_pool<upload_chunk>),
       .access = access,
       .body_limit = kPieceLimit},
  };
}

}  // namespace sivo::api::files
