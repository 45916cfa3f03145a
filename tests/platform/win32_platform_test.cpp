// The Win32 build of the platform layer: error texts, file listing, the poller's edge reports on
// real sockets, and the lock.
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.hpp"
#include "platform/poller.hpp"
#include "platform/reentrant_lock.hpp"
#include "platform/socket.hpp"
#include "platform/socket_layer.hpp"
#include "platform/system_error.hpp"
#include "platform/thread.hpp"
#include "tests/support/temp_dir.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

TEST(SystemErrorText, TrimmedMessageThenHexCode) {
  const std::string text = systemErrorText(ERROR_FILE_NOT_FOUND);
  // The suffix ` (0x2)` is six characters long, so anything above that means a message stands
  // before it.
  ASSERT_GT(text.size(), 6u);
  EXPECT_EQ(text.substr(text.size() - 6), " (0x2)");
  // Windows ends its message texts with a line break, which has to go for the code to follow on
  // the same line.
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

TEST(SystemErrorText, CodeAloneWithoutAMessage) {
  // Without a message the code stands bare, with no blank or parentheses around it.
  EXPECT_EQ(systemErrorText(0x2000abcd), "0x2000abcd");
}

TEST(SystemErrorText, LeavesTheLastErrorAlone) {
  setLastErrorCode(ERROR_ACCESS_DENIED);
  systemErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(lastErrorCode(), ERROR_ACCESS_DENIED);
}

TEST(ListTorrentFiles, TorrentFilesOfTheDirectory) {
  testing::TempDir dir;
  // `C.TORRENT` must be found despite its capitals, and `d.torrent.bak` left out because the
  // extension has to come last.
  for (const char* name : {"b.torrent", "a.torrent", "C.TORRENT", "d.torrent.bak", "notes.txt"}) {
    testing::writeBytes(dir.file(name), "x");
  }
  // The right extension is not enough: a directory must not be listed. It also serves as the empty
  // directory further down.
  fs::create_directory(dir.file("folder.torrent"));
  // The old entry shows that a listing replaces what the vector held instead of adding to it.
  std::vector<std::string> names = {"stale"};
  ASSERT_TRUE(listTorrentFiles(dir.path(), names));
  // The system's names ignore case.
  EXPECT_EQ(names, (std::vector<std::string>{"C.TORRENT", "a.torrent", "b.torrent"}));
  ASSERT_TRUE(listTorrentFiles(dir.path() + "\\", names));
  EXPECT_EQ(names.size(), 3u);

  // An empty directory is a success with no names, a missing one a failure.
  ASSERT_TRUE(listTorrentFiles(dir.file("folder.torrent"), names));
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(listTorrentFiles(dir.file("missing"), names));
}

TEST(FileSystem, ReplaceResolveAndTimes) {
  testing::TempDir dir;
  const std::string target = dir.file("dstate.vorn");
  // The explicit length of 5 carries the zero byte and the line break into the file. The shorter
  // text written next must leave no tail of these bytes behind.
  ASSERT_TRUE(replaceFileContents(target, std::string("a\0b\r\n", 5)));
  ASSERT_TRUE(replaceFileContents(target, "new"));
  std::string read;
  ASSERT_TRUE(readWholeFile(target, read));
  EXPECT_EQ(read, "new");
  EXPECT_FALSE(readWholeFile(dir.path(), read));
  EXPECT_FALSE(replaceFileContents(dir.file("missing\\dstate.vorn"), "x"));
  EXPECT_TRUE(isRegularFile(target));
  EXPECT_FALSE(isRegularFile(dir.path()));

  std::string resolved;
  ASSERT_TRUE(resolvePath(target, resolved));
  // Windows may put `\\?\` before a resolved name. Searching with rfind from position 0 matches
  // only at the very start, so this says that the prefix is gone.
  EXPECT_EQ(resolved.rfind("\\\\?\\", 0), std::string::npos) << resolved;
  EXPECT_EQ(fs::path(resolved).filename(), "dstate.vorn");
  EXPECT_FALSE(resolvePath(dir.file("missing"), resolved));
  // A directory resolves the same with or without its separator, and its files lie below it
  // in the same spelling, whichever separators the path was written with.
  std::string root;
  std::string rootWithSeparator;
  ASSERT_TRUE(resolvePath(dir.path(), root));
  ASSERT_TRUE(resolvePath(dir.path() + "\\", rootWithSeparator));
  EXPECT_EQ(root, rootWithSeparator);
  ASSERT_TRUE(resolvePath(dir.path() + "/./dstate.vorn", resolved));
  EXPECT_EQ(resolved, root + "\\dstate.vorn");

  std::tm time{};
  ASSERT_TRUE(fileLastWriteTime(target, time));
  // tm_year counts from 1900, so 120 is the year 2020; a time left at zero would fail here.
  EXPECT_GE(time.tm_year, 120);
  EXPECT_FALSE(fileLastWriteTime(dir.file("missing"), time));

  // Depends on the name of the test program: renaming the binary means changing this text.
  EXPECT_NE(executablePath().find("platform_test"), std::string::npos);
}

// The system reads a DOS device name in any directory, with any extension, as the device, and
// reports the attributes of an ordinary file for it.
TEST(FileSystem, DeviceNamesAreNoFiles) {
  testing::TempDir dir;
  // The folder exists so that the `img` names below are refused for their device name, not for a
  // missing directory.
  fs::create_directory(dir.file("img"));
  for (const char* device : {"CON", "nul.txt", "aux", "img\\COM1.css", "img/lpt1", "CONIN$",
                             "PRN .txt", "NUL.tar.gz", "nul:"}) {
    SCOPED_TRACE(device);
    std::string resolved;
    EXPECT_FALSE(isRegularFile(dir.file(device)));
    EXPECT_FALSE(resolvePath(dir.file(device), resolved)) << resolved;
  }
  EXPECT_FALSE(isRegularFile("\\\\.\\NUL"));
  // Names that only begin like a device are files.
  for (const char* name : {"CONSOLE.txt", "nul_file", "lpt10", "img\\comx.css"}) {
    SCOPED_TRACE(name);
    // The file has to exist first, since resolvePath fails for a missing path. `lpt10` has one
    // digit too many for a device, and `comx` has a letter in the digit's place.
    testing::writeBytes(dir.file(name), "x");
    std::string resolved;
    EXPECT_TRUE(isRegularFile(dir.file(name)));
    EXPECT_TRUE(resolvePath(dir.file(name), resolved));
  }
}

TEST(CreateDirectories, EitherSeparatorAndRefusesFiles) {
  testing::TempDir dir;
  {
    std::FILE* file = std::fopen(dir.file("file").c_str(), "wb");
    std::fclose(file);
  }
  struct Row {
    const char* name;
    std::string path;
    bool made;
  };
  // The rows depend on their order: `existing` finds the `a` that the first row made on the way to
  // `a\b\c`.
  const std::vector<Row> rows = {
      {"backslashes", dir.file("a") + "\\b\\c\\", true},
      {"slashes", dir.file("d/e"), true},
      {"existing", dir.file("a"), true},
      {"a file in the way", dir.file("file"), false},
      {"below a file", dir.file("file") + "\\sub", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(createDirectories(row.path), row.made);
    // For `a file in the way` the path does exist, so the check asks for a directory and not
    // merely for something of that name.
    EXPECT_EQ(fs::is_directory(row.path), row.made);
  }
}

TEST(ReentrantLock, TheHolderMayTakeItAgain) {
  ReentrantLock lock;
  lock.lock();
  EXPECT_TRUE(lock.try_lock());
  // Starts as true, so that a body that never ran is not mistaken for a refused lock.
  bool otherGotIt = true;
  Thread other;
  // The attempt needs a second thread, because this one holds the lock and would simply get it
  // again.
  ASSERT_TRUE(other.start([&] { otherGotIt = lock.try_lock(); }));
  other.join();
  EXPECT_FALSE(otherGotIt);
  // One unlock for each time the lock was taken, by lock and by try_lock; only after the second
  // may another thread have it.
  lock.unlock();
  lock.unlock();
  ASSERT_TRUE(other.start([&] {
    otherGotIt = lock.try_lock();
    // The lock belongs to the thread that took it, so it is given back here and not after the
    // join.
    if (otherGotIt) lock.unlock();
  }));
  other.join();
  EXPECT_TRUE(otherGotIt);
}

// A connected pair of sockets: `server` from the platform's accept, `client` plain Winsock.
class SocketPairTest : public ::testing::Test {
 protected:
  // The order matters: the socket layer starts before any socket is made, and binding to port 0
  // lets the system pick a free port, which localEndpoint reads back for the client. The blocking
  // connect can finish on this same thread because the connection completes in the listener's
  // backlog, before it is accepted.
  void SetUp() override {
    ASSERT_TRUE(startSocketLayer());
    int protocol = 0;
    ASSERT_TRUE(tcpProtocolNumber(protocol));
    listener_ = openStreamSocket(protocol);
    ASSERT_NE(listener_, kInvalidSocket);
    ASSERT_TRUE(bindSocket(listener_, Ipv4Endpoint{0x7f000001, 0}));
    ASSERT_TRUE(listenSocket(listener_, 4));
    Ipv4Endpoint endpoint;
    ASSERT_TRUE(localEndpoint(listener_, endpoint));
    client_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.address);
    address.sin_port = htons(endpoint.port);
    ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    Ipv4Endpoint peer;
    bool readable = false;
    ASSERT_EQ(waitReadable(&listener_, &readable, 1, 5000), 1);
    ASSERT_EQ(acceptConnection(listener_, server_, peer), AcceptStatus::kAccepted);
    EXPECT_EQ(peer.address, 0x7f000001u);
  }
  // gtest calls this even when an ASSERT ended SetUp early, so the handles may still have their
  // initial invalid values. The layer is stopped last, once the sockets that need it are closed.
  void TearDown() override {
    closeSocket(server_);
    closeSocket(listener_);
    if (client_ != INVALID_SOCKET) ::closesocket(client_);
    stopSocketLayer();
  }

  void clientSends(const char* text) { ASSERT_GT(::send(client_, text, int(strlen(text)), 0), 0); }

  SocketHandle listener_ = kInvalidSocket;
  SocketHandle server_ = kInvalidSocket;
  SOCKET client_ = INVALID_SOCKET;
};

TEST_F(SocketPairTest, PollerReportsEachEdgeOnce) {
  Poller poller;
  ASSERT_TRUE(poller.valid());
  // Only the address of this variable matters: the poller hands it back to tell which socket an
  // event is for.
  int key = 0;
  ASSERT_TRUE(poller.add(server_, &key));
  PollEvent events[4];

  // A new socket can be written at once: reported one time.
  ASSERT_EQ(poller.wait(events, 4, 1000), 1);
  EXPECT_EQ(events[0].key, &key);
  EXPECT_TRUE(events[0].writable);
  EXPECT_FALSE(events[0].readable);
  // The socket is still writable, but that edge has been reported, so the wait runs out.
  EXPECT_EQ(poller.wait(events, 4, 50), 0);

  clientSends("GET / HTTP/1.1\r\n");
  ASSERT_EQ(poller.wait(events, 4, 1000), 1);
  EXPECT_TRUE(events[0].readable);
  // Not drained yet: no new report until a read finds the socket empty.
  EXPECT_EQ(poller.wait(events, 4, 50), 0);
  char buffer[256];
  IoResult result = receiveSome(server_, buffer, sizeof buffer);
  ASSERT_EQ(result.status, IoStatus::kTransferred);
  EXPECT_EQ(std::string(buffer, result.count), "GET / HTTP/1.1\r\n");
  // The first read took all 16 bytes, yet it is this one, finding nothing, that completes the
  // drain and lets the next arrival be reported.
  EXPECT_EQ(receiveSome(server_, buffer, sizeof buffer).status, IoStatus::kWouldBlock);
  EXPECT_EQ(poller.wait(events, 4, 50), 0);

  clientSends("\r\n");
  ASSERT_EQ(poller.wait(events, 4, 1000), 1);
  EXPECT_TRUE(events[0].readable);

  // A would-block send watches for send space again, which is there at once.
  EXPECT_EQ(sendSome(server_, "HTTP/1.1 200 OK\r\n\r\n", 19).status, IoStatus::kTransferred);
  ::closesocket(client_);
  client_ = INVALID_SOCKET;
  // Takes the `\r\n` that is still unread, leaving the end of the connection as the next thing to
  // report.
  receiveSome(server_, buffer, sizeof buffer);
  ASSERT_EQ(poller.wait(events, 4, 1000), 1);
  // The close may be reported as either state; in both cases the read that follows finds the end.
  EXPECT_TRUE(events[0].readable || events[0].hangup);
  EXPECT_EQ(receiveSome(server_, buffer, sizeof buffer).status, IoStatus::kClosed);
  EXPECT_TRUE(poller.remove(server_));
  EXPECT_FALSE(poller.remove(server_));
}

TEST(WakeupEvent, StaysRaisedUntilCleared) {
  WakeupEvent event;
  ASSERT_TRUE(event.valid());
  const SocketHandle handle = event.handle();
  bool readable = true;
  // A timeout of 0 only looks at the state without waiting.
  EXPECT_EQ(waitReadable(&handle, &readable, 1, 0), 0);
  event.signal();
  // Signals do not add up: two of them raise the event once, and the single clear below lowers it.
  event.signal();
  EXPECT_EQ(waitReadable(&handle, &readable, 1, 1000), 1);
  EXPECT_TRUE(readable);
  // Waiting does not use the signal up, so a second look still finds it.
  EXPECT_EQ(waitReadable(&handle, &readable, 1, 0), 1);
  event.clear();
  EXPECT_EQ(waitReadable(&handle, &readable, 1, 0), 0);

  // In a poller the event reports each signal once it is cleared.
  Poller poller;
  ASSERT_TRUE(poller.add(handle, &event));
  PollEvent events[2];
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Thread other;
    ASSERT_TRUE(other.start([&] { event.signal(); }));
    other.join();
    bool signalled = false;
    // A wait may come back without the signal, so up to five are tried before the round fails.
    for (int wait = 0; wait < 5 && !signalled; ++wait) {
      const int count = poller.wait(events, 2, 1000);
      ASSERT_GE(count, 0);
      signalled = count == 1 && events[0].key == &event && events[0].readable;
    }
    EXPECT_TRUE(signalled);
    event.clear();
    const int count = poller.wait(events, 2, 50);
    // After the clear another report is acceptable as long as it does not say readable.
    EXPECT_TRUE(count == 0 || !events[0].readable);
  }
}

}  // namespace
}  // namespace ostrel::platform
