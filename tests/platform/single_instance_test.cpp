// The single-instance socket between real listeners and senders in this process, and the data
// folder's lock.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/single_instance/data_lock.h"
#include "platform/single_instance/single_instance.h"
#include "support/testing.h"

namespace sorvik::single_instance {
namespace {

using sorvik::testing::TempDir;

TEST(SingleInstance, SecondStartHandsItsArgumentsToTheFirst) {
  TempDir dir;
  const auto socket = dir / "instance.sock";
  // The message is what a start would hand over if an instance were already listening. Nobody is
  // here, so acquire() returns a Listener instead.
  auto first = acquire(socket, {{"sorvik"}, "/"});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Listener>>(*first));

  // The handler fills got while the test thread waits for it, so mu guards the list and cv
  // announces each message.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> got;
  std::get<std::unique_ptr<Listener>>(*first)->start([&](Message m) {
    std::lock_guard lock(mu);
    got.push_back(std::move(m));
    cv.notify_all();
  });

  const Message link{{"/usr/bin/sorvik", "sorvik://open?path=%2Ftmp%2Fa%20b"}, "/home/u"};
  auto second = acquire(socket, link);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*second));
  std::unique_lock lock(mu);
  // The predicate is checked before sleeping, so a message that came in before this wait is not
  // missed. The ten-second bound turns a lost message into a failed size check instead of a hang.
  cv.wait_for(lock, std::chrono::seconds(10), [&] { return !got.empty(); });
  ASSERT_EQ(got.size(), 1u);
  // The arguments arrive as they were sent: the URL's %2F and %20 are still encoded.
  EXPECT_EQ(got[0].args, link.args);
  EXPECT_EQ(got[0].cwd, "/home/u");
}

TEST(SingleInstance, StaleSocketIsReplacedAndRemovedOnExit) {
  TempDir dir;
  const auto socket = dir / "instance.sock";
  {
    // A socket file nobody listens on, as a crashed instance leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    // bind() creates the socket file and close() leaves it behind. Without a listen() a connection
    // to it is refused, which is how acquire() can tell it from a live instance.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  {
    // The result owns the listener, so the end of this block destroys it, and that has to remove
    // the socket file checked below.
    auto r = acquire(socket, {{"sorvik"}, "/"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Listener>>(*r));
  }
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(SingleInstance, AClosingInstanceTurnsLaterStartsAwayThenWithdrawsItsSocket) {
  TempDir dir;
  const auto socket = dir / "instance.sock";
  auto first = acquire(socket, {{"sorvik"}, "/"});
  ASSERT_TRUE(first) << first.error().text();
  // A reference into the result, not a new owner: the reset() at the end destroys the listener
  // that first holds.
  auto& listener = std::get<std::unique_ptr<Listener>>(*first);
  std::atomic<int> delivered{0};
  listener->start([&](Message) { ++delivered; });
  // From here on the listener still answers but takes no messages: a later start learns that the
  // instance is closing, and the handler is not called.
  listener->mark_closing();

  auto second = acquire(socket, {{"sorvik", "sorvik://open?path=%2Fa"}, "/"});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(std::holds_alternative<InstanceClosing>(*second));
  EXPECT_EQ(delivered.load(), 0);

  // Withdrawn, the socket leads nowhere: the next start becomes the instance.
  listener->withdraw();
  // The file has to go at withdraw(), while the old listener object is still alive, or the third
  // start could not take the place.
  EXPECT_FALSE(std::filesystem::exists(socket));
  auto third = acquire(socket, {{"sorvik"}, "/"});
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Listener>>(*third));
  listener.reset();  // the old listener leaves the new socket alone
  EXPECT_TRUE(std::filesystem::exists(socket));
}

TEST(DataFolderLock, NamesTheHolderAndWaitsForOneThatLetsGo) {
  TempDir dir;
  auto held = lock_data_folder(dir.path());
  ASSERT_TRUE(held) << held.error().text();
  // The lock was taken by this very process, so the holder read back from the lock file is its own
  // pid.
  EXPECT_EQ(lock_holder(dir / DATA_LOCK_FILE), ::getpid());

  // The refusal names the process that holds the folder and how to end it.
  auto refused = lock_data_folder(dir.path());
  // Without a waiting time the second attempt fails at once, and it has to do so even though the
  // same process holds the lock.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(dir.path().string()), std::string::npos) << refused.error().text();
  EXPECT_NE(refused.error().text().find("kill " + std::to_string(::getpid())), std::string::npos)
      << refused.error().text();

  // A holder that lets go while a start waits: the start takes the lock.
  std::thread closing([&] {
    // The pause lets the waiting call below meet the held lock first; 200 ms is far within its
    // ten-second bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held->release();
  });
  auto waited = lock_data_folder(dir.path(), std::chrono::seconds(10));
  // Joined before the result is checked, as held must outlive the thread that releases it.
  closing.join();
  EXPECT_TRUE(waited) << waited.error().text();
}

TEST(SingleInstance, MessagesRoundTripAndMalformedOnesAreRefused) {
  // Non-ASCII text, quotes and an empty argument are what an encoding could damage or drop; the
  // empty one must still count as an argument.
  const Message m{{"sorvik", "ü \"quoted\"", ""}, "/tmp"};
  auto back = decode_message(encode_message(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, m.args);
  // In turn: no JSON at all, an array instead of an object, args that is no list, a list item that
  // is no string, and a missing cwd.
  for (const char* bad : {"", "[]", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})", R"({"args":[]})"}) {
    EXPECT_FALSE(decode_message(bad)) << bad;
  }
}

}  // namespace
}  // namespace sorvik::single_instance
