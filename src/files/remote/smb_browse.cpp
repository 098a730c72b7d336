#include "files/remote/smb_browse.h"

#include <libsmbclient.h>

#include <cerrno>
#include <cstring>

#include "files/local/file_ops.h"

namespace sivo::files {

using nlohmann::json;

namespace {

void copy_into(char* out, int size, const std::string& value) {
  if (size <= 0) return;
  const size_t n = std::min(value.size(), static_cast<size_t>(size - 1));
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
}

// The library asks for the login here; the target rides on the context's user data.
void give_login(SMBCCTX* context, const char*, const char*, char* workgroup, int workgroup_size, char* user,
                int user_size, char* password, int password_size) {
  const auto* target = static_cast<const SmbTarget*>(smbc_getOptionUserData(context));
  if (!target) return;
  copy_into(workgroup, workgroup_size, target->domain);
  copy_into(user, user_size, target->user.empty() ? "guest" : target->user);
  copy_into(password, password_size, target->password);
}

struct Context {
  SMBCCTX* ctx = smbc_new_context();
  SMBCFILE* dir = nullptr;
  ~Context() {
    if (ctx && dir) smbc_getFunctionClosedir(ctx)(ctx, dir);
    if (ctx) smbc_free_context(ctx, 1);
  }
};

// Escapes what a URL piece may not hold as written; "/" separates the pieces.
std::string url_piece(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-._~/", c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Result<json> smb_list_folder(const SmbTarget& target, std::chrono::milliseconds limit, std::mutex& library) {
  const std::string folder = normalize_share_path(target.path);
  std::string raw = target.path;
  for (char& c : raw)
    if (c == '\\') c = '/';
  for (size_t start = 0; start <= raw.size();) {
    const size_t end = std::min(raw.find('/', start), raw.size());
    const std::string_view piece = std::string_view(raw).substr(start, end - start);
    if (piece == "." || piece == "..") return fail("Unsafe SMB path");
    start = end + 1;
  }
  std::lock_guard<std::mutex> held(library);
  Context c;
  if (!c.ctx) return fail("smbclient failed: no context");
  smbc_setDebug(c.ctx, 0);
  smbc_setTimeout(c.ctx, static_cast<int>(limit.count()));
  smbc_setOptionUserData(c.ctx, const_cast<SmbTarget*>(&target));
  smbc_setFunctionAuthDataWithContext(c.ctx, give_login);
  smbc_setOptionNoAutoAnonymousLogin(c.ctx, 1);
  if (!smbc_init_context(c.ctx)) return fail("smbclient failed: " + std::string(std::strerror(errno)));
  const std::string url =
      "smb://" + target.host + "/" + url_piece(target.share) + url_piece(folder == "/" ? "" : folder);
  c.dir = smbc_getFunctionOpendir(c.ctx)(c.ctx, url.c_str());
  if (!c.dir) return fail(std::strerror(errno));
  json entries = json::array();
  auto readdir = smbc_getFunctionReaddir(c.ctx);
  errno = 0;
  while (smbc_dirent* d = readdir(c.ctx, c.dir)) {
    const std::string name(d->name);
    if (name.empty() || name == "." || name == "..") continue;
    entries.push_back(
        {{"name", name}, {"path", join_share_path(folder, name)}, {"is_dir", d->smbc_type == SMBC_DIR}});
  }
  if (errno != 0 && errno != ENOENT) return fail(std::strerror(errno));
  return json{
      {"entries", std::move(entries)}, {"host", target.host}, {"share", target.share}, {"path", folder}};
}

}  // namespace sivo::files
