// browse_smb and connect_smb.
#include "smb/shares.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/language.h"
#include "paths/paths.h"
#include "smb/addresses.h"
#include "smb/connections.h"
#include "smb/sign_in.h"
#include "smb/smb_client.h"

namespace sorvik::smb {
namespace {

constexpr auto kMountCheckPause = std::chrono::seconds(1);

struct ConnectedByUs {
  std::mutex mu;  // guards addresses
  std::vector<std::string> addresses;
};

ConnectedByUs& connected() {
  static ConnectedByUs c;
  return c;
}

void remember_connected(const std::string& address) {
  std::lock_guard lock(connected().mu);
  auto& list = connected().addresses;
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

struct OpenerOverride {
  std::mutex mu;  // guards opener
  ShareOpener opener;
};

OpenerOverride& opener_override() {
  static OpenerOverride o;
  return o;
}

// Returns a copy made under the lock, so the opener itself runs with the lock released and can be
// replaced meanwhile.
ShareOpener opener_in_force() {
  std::lock_guard lock(opener_override().mu);
  return opener_override().opener ? opener_override().opener : ShareOpener(open_with_desktop);
}

AppError listing_failed(std::string_view reason) {
  // fmt::runtime turns off the compile-time format check, so both frames must keep placeholders
  // that fit the one argument; a mismatch would throw at run time.
  const std::string_view frame = ui_language() == 0
                                     ? "공유 목록 실패: {}\n인증이 필요하면 먼저 로그인 후 재시도."
                                     : "Listing shares failed: {}\nIf sign-in is required, log in first and retry.";
  return AppError::msg(fmt::format(fmt::runtime(frame), reason));
}

}  // namespace

nlohmann::ordered_json share_access_json(const ShareAccess& s) {
  return {{"path", s.path}, {"accessible", s.accessible}};
}

Result<std::vector<ShareAccess>> browse_shares(const std::string& host) {
  if (!is_valid_host(host)) return fail(invalid_host_error(host));
  const Credentials creds = credentials_for(host);
  auto shares = list_shares(host, creds);
  if (!shares) return fail(listing_failed(std::strerror(shares.error())));
  std::vector<ShareAccess> out;
  for (const auto& s : *shares) {
    // Hidden shares ("$" at the end) are not offered, as a server's share list shows them.
    if (!s.disk || s.name.ends_with('$')) continue;
    // Access starts as false and is settled by the probe loop below.
    out.push_back({paths::share_address(host, s.name), false});
  }
  // A server that offers only printers, IPC and hidden shares ends here too: nothing to offer is
  // an error, not an empty success.
  if (out.empty()) {
    const std::string_view frame = ui_language() == 0 ? "서버 //{} 에 공유 폴더가 없거나 접근 권한이 없습니다."
                                                      : "Server //{} has no shared folders, or you lack access.";
    return fail(AppError::msg(fmt::format(fmt::runtime(frame), host)));
  }
  for (auto& s : out) {
    // The dereference below relies on parse_share_address reading back whatever share_address
    // built, so the two must change together.
    const auto address = paths::parse_share_address(s.path);
    s.accessible = open_share(host, std::string(address->share), creds).has_value();
  }
  return out;
}

Result<std::vector<ShareAccess>> browse_smb(std::string_view host) {
  const std::string h = clean_browse_host(host);
  if (h.empty()) return fail(AppError::msg3("호스트 누락", "Missing host", "ホストがありません"));
  return browse_shares(h);
}

Status open_with_desktop(const std::string& uri) {
  GError* error = nullptr;
  // Success means only that a handler was launched, not that the share is mounted, which is why
  // connect_share polls afterwards.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "no application opens this address";
    if (error != nullptr) g_error_free(error);
    return fail(AppError::msg(std::move(text)));
  }
  return {};
}

void set_share_opener_for_testing(ShareOpener opener) {
  std::lock_guard lock(opener_override().mu);
  opener_override().opener = std::move(opener);
}

Result<std::string> connect_share(std::string_view url, const ShareOpener& given) {
  const ShareOpener opener = given ? given : opener_in_force();
  auto target = parse_share_url(url);
  if (!target) return fail(target.error());
  const std::string address = paths::share_address(target->host, target->share);
  // A share the user had mounted already is not ours to unmount at the reset.
  const bool mounted_before = find_connection(read_net_connections(), target->host, target->share).has_value();
  if (auto opened = opener(smb_url(target->host, target->share)); !opened) {
    const std::string_view frame = ui_language() == 0 ? "파일 관리자 실행 실패: {}" : "Failed to open the file manager: {}";
    return fail(AppError::msg(fmt::format(fmt::runtime(frame), opened.error().text())));
  }
  const auto start = clock().steady_now();
  for (;;) {
    if (auto c = find_connection(read_net_connections(), target->host, target->share)) {
      // Keeps the address as the connection table spells it, not as typed, because the reset looks
      // for it with an exact comparison.
      if (!mounted_before) remember_connected(c->address);
      return c->path;
    }
    // The table is checked before the deadline, so a mount that appears during the last pause
    // still counts. With exact one-second sleeps and instant checks, the test at 60 s is not yet
    // over the limit and the one at 61 s gives up.
    if (clock().steady_now() - start > kMountWait) {
      const std::string_view frame =
          ui_language() == 0 ? "마운트 대기 시간 초과 ({}초). 인증 취소했거나 경로가 틀렸는지 확인하세요: {}"
                             : "Timed out waiting for mount ({}s). Check whether sign-in was cancelled or the path is wrong: {}";
      return fail(AppError::msg(fmt::format(fmt::runtime(frame), kMountWait.count(), address)));
    }
    clock().sleep_for(kMountCheckPause);
  }
}

std::vector<std::string> connected_by_us() {
  std::lock_guard lock(connected().mu);
  return connected().addresses;
}

void forget_connected_by_us() {
  std::lock_guard lock(connected().mu);
  connected().addresses.clear();
}

}  // namespace sorvik::smb
