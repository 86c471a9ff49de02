// SMB sign-in: smb_authenticate checks a user name and password against the server with
// libsmbclient, keeps the sign-in for this run (browsing uses it) and, when asked, stores the
// password in the desktop's secret store. Before it signs in it drops this run's sign-ins to the
// same machine, whether named as typed, by a name with the same address or by a NetBIOS name.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "smb/smb_client.h"

namespace sorvik::smb {

// Windows network error codes: the numbers a sign-in failure is shown with, everywhere.
inline constexpr int kAccessDenied = 5;
inline constexpr int kNotEnoughMemory = 8;
inline constexpr int kNotSupported = 50;
inline constexpr int kBadNetPath = 53;
inline constexpr int kUnexpectedNetError = 59;
inline constexpr int kNetNameDeleted = 64;
inline constexpr int kBadNetName = 67;
inline constexpr int kInvalidPassword = 86;
inline constexpr int kCredentialConflict = 1219;
inline constexpr int kNoLogonServers = 1311;
inline constexpr int kNoSuchLogonSession = 1312;
inline constexpr int kLogonFailure = 1326;
inline constexpr int kAccountRestriction = 1327;
inline constexpr int kPasswordExpired = 1330;
inline constexpr int kAccountDisabled = 1331;
inline constexpr int kNoSuchDomain = 1355;
inline constexpr int kAccountLockedOut = 1909;

// The Windows network error code of a libsmbclient errno (EACCES 1326, ECONNREFUSED 53, ...).
int smb_error_code_of_errno(int err);
// "Login failed: {text of the code} (error {code})" in the UI language.
std::string smb_error_text(int code);

// An IP address of a host name (an address literal is returned as it is), in its standard
// text form; none when the name does not resolve.
std::optional<std::string> resolve_host_ip(std::string_view name);
// The distinct NetBIOS names (upper case) that the machine at `address` answers to, from
// nmblookup's node status listing; empty when the tool fails or finds nothing.
std::vector<std::string> netbios_names(const std::string& address);
// The names of nmblookup's node status output: first word of each active, non-group line.
std::vector<std::string> parse_node_status(std::string_view output);

// This run's SMB sign-ins, host -> credentials (process-wide, lost at exit).
class SignIns {
 public:
  void keep(const std::string& host, Credentials creds);
  std::optional<Credentials> find(std::string_view host) const;
  std::vector<std::string> hosts() const;
  void drop(std::string_view host);
  void clear();

 private:
  mutable std::mutex mu_;  // guards by_host_
  std::vector<std::pair<std::string, Credentials>> by_host_;
};
SignIns& sign_ins();

// The secret-store attributes of the remembered password of a host, and of every remembered
// SMB password.
std::vector<std::pair<std::string, std::string>> password_attributes(std::string_view host);
std::vector<std::pair<std::string, std::string>> all_password_attributes();

// The credentials for talking to a host: this run's sign-in, else the remembered password,
// else anonymous.
Credentials credentials_for(std::string_view host);

// The blocking body of smb_authenticate, with the cleaned host and user.
Status authenticate_share_host(const std::string& host, const std::string& user, const std::string& password,
                               bool remember, bool force);

// The command: cleans and checks its arguments, then signs in.
Status smb_authenticate(std::string_view host, std::string_view user, const std::string& password, bool remember,
                        bool force);

}  // namespace sorvik::smb
