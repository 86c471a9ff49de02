// Contexts, the authentication callback and the two listing calls of libsmbclient.
#include "smb/smb_client.h"

#include <libsmbclient.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "smb/addresses.h"

namespace sorvik::smb {
namespace {

// Guards every libsmbclient call.
std::mutex& library_mutex() {
  static std::mutex mu;
  return mu;
}

constexpr int kTimeoutMs = 15'000;

// The size includes the terminating zero, so longer values are cut: "abcdef" into a size of 4
// gives "abc". The early return keeps size - 1 from going negative and turning into a huge
// unsigned length.
void copy_out(const std::string& value, char* out, int size) {
  if (size <= 0) return;
  const std::size_t n = std::min(value.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
}

void auth_callback(SMBCCTX* ctx, const char*, const char*, char* workgroup, int wg_len, char* user, int user_len,
                   char* password, int pw_len) {
  const auto* creds = static_cast<const Credentials*>(smbc_getOptionUserData(ctx));
  // Leaves the buffers as the library filled them.
  if (creds == nullptr) return;
  std::string name = creds->user;
  // Splits at the first backslash: "HOME\ann" gives workgroup HOME and user ann. Without a
  // backslash the workgroup the library passed in stays.
  if (const std::size_t slash = name.find('\\'); slash != std::string::npos) {
    copy_out(name.substr(0, slash), workgroup, wg_len);
    name = name.substr(slash + 1);
  }
  copy_out(name, user, user_len);
  copy_out(creds->password, password, pw_len);
}

// One context for one call; freed with its connections.
class Context {
 public:
  Context(const Credentials& creds) : creds_(creds), ctx_(smbc_new_context()) {
    if (ctx_ == nullptr) return;
    smbc_setDebug(ctx_, 0);
    smbc_setTimeout(ctx_, kTimeoutMs);
    // The library keeps only this pointer, so it must refer to the member copy, which lives as
    // long as the context, and not to the constructor's argument.
    smbc_setOptionUserData(ctx_, &creds_);
    smbc_setFunctionAuthDataWithContext(ctx_, auth_callback);
    // With Kerberos on, a ticket from the desktop session could sign in without the given password
    // being tested.
    smbc_setOptionUseKerberos(ctx_, 0);
    smbc_setOptionFallbackAfterKerberos(ctx_, 1);
    // With a user name set, the library must not retry anonymously; otherwise a wrong password
    // could still list shares and pass for a valid sign-in.
    smbc_setOptionNoAutoAnonymousLogin(ctx_, creds_.user.empty() ? 0 : 1);
    if (smbc_init_context(ctx_) == nullptr) {
      smbc_free_context(ctx_, 1);
      // Null tells callers of get() that setup failed and keeps the destructor from freeing the
      // context twice.
      ctx_ = nullptr;
    }
  }
  ~Context() {
    if (ctx_ != nullptr) smbc_free_context(ctx_, 1);
  }
  // A copy would free the same context twice.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  SMBCCTX* get() const { return ctx_; }

 private:
  Credentials creds_;
  SMBCCTX* ctx_;
};

}  // namespace

SmbResult<std::vector<ShareEntry>> list_shares(const std::string& host, const Credentials& creds) {
  std::lock_guard lock(library_mutex());
  // Declared after the lock guard, so it is destroyed first and the context is freed while the
  // library lock is still held.
  Context ctx(creds);
  if (ctx.get() == nullptr) return std::unexpected(errno != 0 ? errno : ENOMEM);
  const std::string url = smb_url(host);
  SMBCFILE* dir = smbc_getFunctionOpendir(ctx.get())(ctx.get(), url.c_str());
  if (dir == nullptr) return std::unexpected(errno != 0 ? errno : EIO);
  std::vector<ShareEntry> out;
  while (const smbc_dirent* e = smbc_getFunctionReaddir(ctx.get())(ctx.get(), dir)) {
    if (e->smbc_type == SMBC_FILE_SHARE || e->smbc_type == SMBC_PRINTER_SHARE || e->smbc_type == SMBC_IPC_SHARE ||
        e->smbc_type == SMBC_COMMS_SHARE) {
      // The entry belongs to the library, so its name is copied before the next read. Printer, IPC
      // and comms shares are kept with disk false, and browse_shares filters them out.
      out.push_back(ShareEntry{e->name, e->smbc_type == SMBC_FILE_SHARE});
    }
  }
  smbc_getFunctionClosedir(ctx.get())(ctx.get(), dir);
  return out;
}

SmbResult<void> open_share(const std::string& host, const std::string& share, const Credentials& creds) {
  std::lock_guard lock(library_mutex());
  Context ctx(creds);
  if (ctx.get() == nullptr) return std::unexpected(errno != 0 ? errno : ENOMEM);
  const std::string url = smb_url(host, share);
  SMBCFILE* dir = smbc_getFunctionOpendir(ctx.get())(ctx.get(), url.c_str());
  if (dir == nullptr) return std::unexpected(errno != 0 ? errno : EIO);
  // Opening is the whole test; no entry is read, so an empty share counts as accessible.
  smbc_getFunctionClosedir(ctx.get())(ctx.get(), dir);
  return {};
}

}  // namespace sorvik::smb
