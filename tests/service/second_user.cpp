// The other users of the service tests.
#include "second_user.h"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/testing.h"

namespace sorvik::service::test {

using sorvik::testing::run_process;

// Lets a test act as other local users, or mount volumes out of the machine's sight, in a forked
// child whose text comes back through a pipe. The parent reads that pipe to its end before it
// reaps the child, since a text longer than the pipe holds would otherwise block the child's write
// for good. TestUser supplies a real account: make adds the group first, because useradd -G needs
// it to exist, and the destructor removes both.
bool TestUser::make() {
  name = "svk25b" + std::to_string(::getpid());
  group = name + "g";
  if (run_process("/usr/sbin/groupadd", {group}).exit_code != 0) return false;
  made = run_process("/usr/sbin/useradd", {"-M", "-N", "-s", "/usr/sbin/nologin", "-G", group, name}).exit_code == 0;
  const passwd* pw = made ? ::getpwnam(name.c_str()) : nullptr;
  const struct group* gr = ::getgrnam(group.c_str());
  if (pw == nullptr || gr == nullptr) return false;
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  extra_gid = gr->gr_gid;
  return true;
}

// An object on which make was never called has an empty group and runs no command here.
TestUser::~TestUser() {
  if (made) run_process("/usr/sbin/userdel", {name});
  if (!group.empty()) run_process("/usr/sbin/groupdel", {group});
}

std::string as_user(const Identity& who, const ClientOptions& client,
                    const std::function<std::string(const std::function<void()>& ready)>& ask,
                    const std::function<void()>& on_ready) {
  int result[2], ready[2], go[2];
  if (::pipe(result) != 0 || ::pipe(ready) != 0 || ::pipe(go) != 0) return "(pipe failed)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    ::close(ready[0]);
    ::close(go[1]);
    // The uid goes last: once root is given up, the process may no longer change its groups or
    // take another gid.
    if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) {
      ::_exit(3);
    }
    set_client_options_for_testing(client);
    const std::string text = ask([&] {
      (void)!::write(ready[1], "R", 1);
      char c = 0;
      (void)!::read(go[0], &c, 1);  // the test has done its part
    });
    (void)!::write(result[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(result[1]);
  ::close(ready[1]);
  ::close(go[0]);
  char r = 0;
  // If the child ends without calling ready, its end of the pipe closes, the read gives 0 and
  // on_ready is skipped. Nothing is ever written to go: closing its write end below is what wakes
  // the waiting child.
  if (::read(ready[0], &r, 1) == 1 && on_ready) on_ready();
  ::close(go[1]);
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(result[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(result[0]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "(child failed)";
  return out;
}

std::string in_private_mount_namespace(const std::function<std::string()>& work) {
  int result[2];
  if (::pipe(result) != 0) return "(pipe failed)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    std::string text = "(namespace failed)";
    // Without MS_PRIVATE, a mount made by work could propagate back to the namespace the child
    // came from.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) text = work();
    (void)!::write(result[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(result[1]);
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(result[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(result[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "(child failed)";
  return out;
}

}  // namespace sorvik::service::test
