#include "files/remote/smb_browse.h"

#include <dlfcn.h>
#include <libsmbclient.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "files/local/file_ops.h"
#include "http/percent_decode.h"

namespace sivo::files {

using nlohmann::json;

namespace {

// The SMB client library is loaded when a share is first listed, not at start: it and the
// ninety-odd libraries it needs would otherwise be mapped into every node at rest. It stays
// loaded once opened (RTLD_NODELETE), so a later open is only a reference count.
constexpr const char* kSmbLibrary = "libsmbclient.so.0";

struct SmbCalls {
  void* handle = nullptr;
  decltype(&smbc_new_context) new_context = nullptr;
  decltype(&smbc_free_context) free_context = nullptr;
  decltype(&smbc_init_context) init_context = nullptr;
  decltype(&smbc_setDebug) set_debug = nullptr;
  decltype(&smbc_setTimeout) set_timeout = nullptr;
  decltype(&smbc_setOptionUserData) set_user_data = nullptr;
  decltype(&smbc_setFunctionAuthDataWithContext) set_auth = nullptr;
  decltype(&smbc_setOptionNoAutoAnonymousLogin) set_no_anonymous = nullptr;
  decltype(&smbc_getFunctionOpendir) get_opendir = nullptr;
  decltype(&smbc_getFunctionReaddir) get_readdir = nullptr;
  decltype(&smbc_getFunctionClosedir) get_closedir = nullptr;

  SmbCalls() = default;
  SmbCalls(const SmbCalls&) = delete;
  SmbCalls& operator=(const SmbCalls&) = delete;
  ~SmbCalls() {
    if (handle) ::dlclose(handle);
  }
};

template <class F>
bool resolve(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  return out != nullptr;
}

// The library's calls, or why they could not be had.
Result<std::unique_ptr<SmbCalls>> open_smb_library() {
  auto calls = std::make_unique<SmbCalls>();
  calls->handle = ::dlopen(kSmbLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!calls->handle) {
    const char* why = ::dlerror();
    return fail(std::string("SMB support is not installed: ") + (why ? why : kSmbLibrary));
  }
  void* h = calls->handle;
  const bool all = resolve(h, "smbc_new_context", calls->new_context) &&
                   resolve(h, "smbc_free_context", calls->free_context) &&
                   resolve(h, "smbc_init_context", calls->init_context) &&
                   resolve(h, "smbc_setDebug", calls->set_debug) &&
                   resolve(h, "smbc_setTimeout", calls->set_timeout) &&
                   resolve(h, "smbc_setOptionUserData", calls->set_user_data) &&
                   resolve(h, "smbc_setFunctionAuthDataWithContext", calls->set_auth) &&
                   resolve(h, "smbc_setOptionNoAutoAnonymousLogin", calls->set_no_anonymous) &&
                   resolve(h, "smbc_getFunctionOpendir", calls->get_opendir) &&
                   resolve(h, "smbc_getFunctionReaddir", calls->get_readdir) &&
                   resolve(h, "smbc_getFunctionClosedir", calls->get_closedir);
  if (!all) return fail(std::string("SMB support is incomplete: ") + kSmbLibrary + " lacks a call it needs");
  return calls;
}

// What the library's login callback reads: the target, on the context's user data.
struct LoginData {
  const SmbTarget* target = nullptr;
};

void copy_into(char* out, int size, const std::string& value) {
  if (size <= 0) return;
  const size_t n = std::min(value.size(), static_cast<size_t>(size - 1));
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
}

// The library asks for the login here; the target rides on the context's user data, read through
// the already loaded library.
void give_login(SMBCCTX* context, const char*, const char*, char* workgroup, int workgroup_size, char* user,
                int user_size, char* password, int password_size) {
  void* handle = ::dlopen(kSmbLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!handle) return;
  decltype(&smbc_getOptionUserData) get_user_data = nullptr;
  const bool found = resolve(handle, "smbc_getOptionUserData", get_user_data);
  const auto* data = found ? static_cast<const LoginData*>(get_user_data(context)) : nullptr;
  ::dlclose(handle);
  if (!data || !data->target) return;
  const SmbTarget& target = *data->target;
  copy_into(workgroup, workgroup_size, target.domain);
  copy_into(user, user_size, target.user.empty() ? "guest" : target.user);
  copy_into(password, password_size, target.password);
}

struct Context {
  explicit Context(const SmbCalls& library) : calls(library), ctx(library.new_context()) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    if (ctx && dir) calls.get_closedir(ctx)(ctx, dir);
    if (ctx) calls.free_context(ctx, 1);
  }
  const SmbCalls& calls;
  SMBCCTX* ctx = nullptr;
  SMBCFILE* dir = nullptr;
};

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
  Result<std::unique_ptr<SmbCalls>> opened = open_smb_library();
  if (!opened) return fail(opened.error().message);
  const SmbCalls& calls = **opened;
  Context c(calls);
  if (!c.ctx) return fail("smbclient failed: no context");
  LoginData login{&target};
  calls.set_debug(c.ctx, 0);
  calls.set_timeout(c.ctx, static_cast<int>(limit.count()));
  calls.set_user_data(c.ctx, &login);
  calls.set_auth(c.ctx, give_login);
  calls.set_no_anonymous(c.ctx, 1);
  if (!calls.init_context(c.ctx)) return fail("smbclient failed: " + std::string(std::strerror(errno)));
  const std::string url = "smb://" + target.host + "/" + http::percent_encode_path(target.share) +
                          http::percent_encode_path(folder == "/" ? "" : folder);
  c.dir = calls.get_opendir(c.ctx)(c.ctx, url.c_str());
  if (!c.dir) return fail(std::strerror(errno));
  json entries = json::array();
  auto readdir = calls.get_readdir(c.ctx);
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
