// smb_authenticate: the checks, the same-machine rule, the libsmbclient check, the kept sign-in
// and the remembered password.
#include "smb/sign_in.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/language.h"
#include "platform/secrets/secrets.h"
#include "platform/spawn/spawn.h"
#include "smb/addresses.h"
#include "text/text.h"

namespace sorvik::smb {
namespace {

// Checks an SMB user name and password by listing the server's shares with them, keeps them for
// this run and, if asked, puts them in the secret store. smb_authenticate cleans the input;
// authenticate_share_host then drops earlier sign-ins to the same machine, makes the trial listing
// and keeps the credentials only if it succeeds. credentials_for reads them back later. The
// sign-ins live in one process-wide SignIns whose methods each take the lock for themselves, so a
// sequence of calls is not atomic. A failed listing goes from errno to a Windows error code and
// from there to a message.
constexpr auto kNmblookupLimit = std::chrono::seconds(3);

struct FailureText {
  std::string_view ko, en, ja;
};

// The text of a Windows network error code; codes without a row of their own read "System error".
FailureText failure_text(int code) {
  switch (code) {
    case kAccessDenied:
      return {"접근이 거부되었습니다. 이 계정에 NAS 접근 권한이 있는지 확인하세요",
              "Access denied. Check that this account has access to the NAS",
              "アクセスが拒否されました。このアカウントに NAS へのアクセス権があるか確認してください"};
    case kBadNetPath:
    case kBadNetName:
      return {"NAS 를 찾을 수 없습니다. 주소와 네트워크 연결을 확인하세요",
              "NAS not found. Check the address and network connection",
              "NAS が見つかりません。アドレスとネットワーク接続を確認してください"};
    case kInvalidPassword:
    case kLogonFailure:
      return {"아이디/비밀번호를 확인하세요", "Check your username/password",
              "ユーザー名 / パスワードを確認してください"};
    case kCredentialConflict:
      return {"이 NAS 에 이미 다른 계정으로 연결돼 있습니다. 열린 폴더/파일을 닫고 다시 시도하세요",
              "This NAS is already connected with a different account. Close open folders/files and try again",
              "この NAS はすでに別のアカウントで接続されています。開いているフォルダー / "
              "ファイルを閉じてからもう一度お試しください"};
    case kNoLogonServers:
      return {"로그온 요청을 처리할 서버가 없습니다. 네트워크 연결을 확인하세요",
              "No logon server is available. Check the network connection",
              "ログオンサーバーを利用できません。ネットワーク接続を確認してください"};
    case kNoSuchLogonSession:
      return {"로그온 세션이 없습니다. PC 를 다시 시작한 뒤 시도하세요",
              "No logon session. Restart the PC and try again",
              "ログオンセッションがありません。PC を再起動してもう一度お試しください"};
    case kAccountRestriction:
    case kAccountDisabled:
      return {"계정 제한으로 로그인할 수 없습니다 (비활성·시간 제한 등)",
              "Account restrictions prevent sign-in (disabled, time limits, etc.)",
              "アカウントの制限でサインインできません (無効化・時間制限など)"};
    case kPasswordExpired:
      return {"비밀번호가 만료되었습니다. NAS 에서 비밀번호를 바꾼 뒤 다시 시도하세요",
              "Password expired. Change it on the NAS and try again",
              "パスワードの有効期限が切れました。NAS で変更してからもう一度お試しください"};
    case kNoSuchDomain:
      return {"도메인을 찾을 수 없습니다. 아이디의 도메인 부분을 확인하세요",
              "Domain not found. Check the domain part of the username",
              "ドメインが見つかりません。ユーザー名のドメイン部分を確認してください"};
    case kAccountLockedOut:
      return {"계정이 잠겼습니다. NAS 관리자에게 문의하세요", "Account locked. Contact your NAS administrator",
              "アカウントがロックされています。NAS の管理者に連絡してください"};
    default: return {"시스템 오류", "System error", "システムエラー"};
  }
}

// Changes only a to z and leaves every other byte alone, so UTF-8 sequences pass through intact
// and the locale plays no part.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// inet_pton takes only the full four-part dotted form, so a short form such as "10.1" is refused,
// as are host names and IPv6 addresses.
bool is_ipv4_literal(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

}  // namespace

// The number is shown beside the text, so codes that share a row can still be told apart: EPIPE
// becomes 64, which has no row, and reads "Login failed: System error (error 64)" in English.
std::string smb_error_text(int code) {
  const FailureText t = failure_text(code);
  const std::string_view row = pick_text(t.ko, t.en, t.ja);
  if (ui_language() == 0) return fmt::format("로그인 실패: {} (오류 {})", row, code);
  return fmt::format("Login failed: {} (error {})", row, code);
}

int smb_error_code_of_errno(int err) {
  // libsmbclient reports the server's NT status as an errno; this is the one place that turns
  // it into the Windows network error code users, the page and the messages know.
  switch (err) {
    case EACCES:  // a wrong name or password (and the account states the library folds into it)
      return kLogonFailure;
    case EPERM: return kAccessDenied;
    case ENOENT:  // no such server name, or no such share
    case ENODEV:
    case ENXIO:
    case EINVAL:  // a name the library could not resolve or reach
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ETIMEDOUT: return kBadNetPath;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return kNetNameDeleted;
    case ENOMEM: return kNotEnoughMemory;
    case EOPNOTSUPP:
    case EPROTONOSUPPORT:
    case ENOSYS: return kNotSupported;
    // Any errno without a case ends here as 59, among them the EIO that list_shares substitutes
    // when the library leaves errno at zero.
    default: return kUnexpectedNetError;
  }
}

std::optional<std::string> resolve_host_ip(std::string_view name) {
  const std::string host(name);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {0};
  std::optional<std::string> out;
  // Only the first result is used, so two names count as one address in drop_same_machine only
  // when their first results agree.
  const addrinfo* a = list;
  if (a->ai_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    out = text;
  } else if (a->ai_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    out = text;
  }
  ::freeaddrinfo(list);
  return out;
}

std::vector<std::string> parse_node_status(std::string_view output) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // The last line may lack a newline; it then runs to the end of the output.
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    // Group names are shared by several machines and so cannot identify one. A line like "NAS <00>
    // - B <ACTIVE>" yields NAS, while the same line with <GROUP> in it is skipped.
    if (line.find("<ACTIVE>") == std::string_view::npos || line.find("<GROUP>") != std::string_view::npos) continue;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    const std::size_t last = line.find_first_of(" \t", first);
    const std::string name = upper_ascii(line.substr(first, last == std::string_view::npos ? line.npos : last - first));
    // A machine usually registers one name under several suffixes, such as <00> and <20>, which
    // would otherwise repeat it.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

std::vector<std::string> netbios_names(const std::string& address) {
  // NetBIOS node status exists for IPv4 only; the address is a literal, never an option.
  if (!is_ipv4_literal(address)) return {};
  auto out = spawn::run_tool("nmblookup", {"-A", address}, kNmblookupLimit);
  // A failed or timed-out run looks the same as a machine without names, so drop_same_machine
  // simply finds no match.
  if (!out) return {};
  return parse_node_status(out->out);
}

void SignIns::keep(const std::string& host, Credentials creds) {
  std::lock_guard lock(mu_);
  for (auto& [h, c] : by_host_) {
    if (text::ascii_iequals(h, host)) {
      // The entry takes the newest spelling: keeping "NAS" and then "nas" leaves one entry, "nas",
      // with the second credentials.
      h = host;
      c = std::move(creds);
      return;
    }
  }
  by_host_.emplace_back(host, std::move(creds));
}

std::optional<Credentials> SignIns::find(std::string_view host) const {
  std::lock_guard lock(mu_);
  for (const auto& [h, c] : by_host_) {
    if (text::ascii_iequals(h, host)) return c;
  }
  return std::nullopt;
}

// Returns a snapshot, which lets drop_same_machine do slow lookups and drop entries while it
// loops, without holding the lock or walking a changing vector.
std::vector<std::string> SignIns::hosts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& entry : by_host_) out.push_back(entry.first);
  return out;
}

void SignIns::drop(std::string_view host) {
  std::lock_guard lock(mu_);
  // Compares exactly, unlike keep and find, so the caller must pass the spelling that hosts
  // returned.
  std::erase_if(by_host_, [&](const auto& e) { return e.first == host; });
}

void SignIns::clear() {
  std::lock_guard lock(mu_);
  by_host_.clear();
}

SignIns& sign_ins() {
  static SignIns store;
  return store;
}

std::vector<std::pair<std::string, std::string>> password_attributes(std::string_view host) {
  // The user is not part of the key, so a password can be looked up, or cleared, knowing only the
  // server. Leaving out "server", as all_password_attributes does, matches the passwords of all
  // servers.
  return {{"kind", "smb-password"}, {"server", std::string(host)}};
}

std::vector<std::pair<std::string, std::string>> all_password_attributes() { return {{"kind", "smb-password"}}; }

Credentials credentials_for(std::string_view host) {
  // This run's sign-in wins over a stored password, even one stored for another user.
  if (auto kept = sign_ins().find(host)) return *kept;
  auto item = secrets::find_item(password_attributes(host));
  // The first test covers a failed lookup and the second an empty one; both fall through to
  // anonymous credentials.
  if (item && *item) {
    Credentials c;
    c.password = (*item)->secret;
    // The user name comes from the extra attribute that authenticate_share_host adds when storing.
    // Without it the user stays empty, which the client treats as anonymous.
    for (const auto& [k, v] : (*item)->attributes) {
      if (k == "user") c.user = v;
    }
    return c;
  }
  return {};
}

namespace {

// Drops this run's sign-ins to the machine `host` names: by its name (ASCII case ignored), by
// another name with the same address, or by one of its NetBIOS names. The address test comes
// before the NetBIOS one here: a name lookup is cheap, while nmblookup waits for its answer.
void drop_same_machine(const std::string& host) {
  const auto kept = sign_ins().hosts();
  // With nothing kept there is nothing to drop, so the name lookups are skipped.
  if (kept.empty()) return;
  const std::string name = split_host_port(host).name;
  const auto address = resolve_host_ip(name);
  std::optional<std::vector<std::string>> names;               // asked for once, when first needed
  std::map<std::string, std::optional<std::string>> resolved;  // each name resolved once
  for (const auto& other : kept) {
    const std::string other_name = split_host_port(other).name;
    bool same = text::ascii_iequals(other_name, name);
    if (!same && address) {
      auto it = resolved.find(other_name);
      // A name that does not resolve is cached as well, so it is not looked up again for another
      // entry.
      if (it == resolved.end()) it = resolved.emplace(other_name, resolve_host_ip(other_name)).first;
      // The address is known to be set here. Without that guard, two names that both fail to
      // resolve would compare equal and count as one machine.
      same = it->second == address;
    }
    if (!same && address) {
      // An empty answer also counts as asked, so nmblookup runs at most once per call however many
      // hosts are kept.
      if (!names) names = netbios_names(*address);
      same = std::find(names->begin(), names->end(), upper_ascii(other_name)) != names->end();
    }
    if (same) sign_ins().drop(other);
  }
}

}  // namespace

Status authenticate_share_host(const std::string& host, const std::string& user, const std::string& password,
                               bool remember, bool force) {
  if (!is_valid_host(host)) return fail(invalid_host_error(host));
  // Forgets the kept sign-ins to all servers, not just this one; passwords in the secret store
  // stay.
  if (force) sign_ins().clear();
  // Runs before the check, so a rejected password leaves this machine without a kept sign-in, and
  // credentials_for falls back to the remembered password, if there is one.
  drop_same_machine(host);
  Credentials creds{user, password};
  // The listing serves only as the test: its shares are not used, and an empty list still counts
  // as a successful sign-in.
  auto shares = list_shares(host, creds);
  if (!shares) return fail(AppError::msg(smb_error_text(smb_error_code_of_errno(shares.error()))));
  sign_ins().keep(host, creds);
  if (remember) {
    // One remembered password per server, as the desktop's network passwords are kept.
    (void)secrets::clear(password_attributes(host));
    auto attributes = password_attributes(host);
    // Added only for storing. The clear above goes without the user, so it also removes a password
    // remembered for a different user of this server.
    attributes.emplace_back("user", user);
    auto stored = secrets::store(attributes, fmt::format("Sorvik SMB password for {} on {}", user, host), password);
    // A failed store is only logged, since the sign-in itself succeeded and is already kept for
    // this run.
    if (!stored) std::fputs(fmt::format("[smb] 자격 저장 실패: {}\n", stored.error().text()).c_str(), stderr);
  }
  return {};
}

Status smb_authenticate(std::string_view host, std::string_view user, const std::string& password, bool remember,
                        bool force) {
  const std::string h = clean_auth_host(host);
  if (h.empty()) return fail(AppError::msg3("호스트 누락", "Missing host", "ホストがありません"));
  // Only the user name is trimmed; the password goes on exactly as typed, because spaces can be
  // part of it.
  const std::string u(text::trim_white_space(user));
  if (u.empty())
    return fail(AppError::msg3("아이디를 입력하세요.", "Enter a username.", "ユーザー名を入力してください。"));
  return authenticate_share_host(h, u, password, remember, force);
}

}  // namespace sorvik::smb
