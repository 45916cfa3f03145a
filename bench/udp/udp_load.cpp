// UDP announce load generator: each thread connects once from a socket of its own, then sends
// announces from a pool of peers spread over a pool of torrents, a batch at a time with one
// sendmmsg, and reads the replies with recvmmsg. Every reply is checked: its action, its
// transaction id among those in flight, and its size (20 bytes plus whole 6-byte peers, no more
// than num_want). It prints announces answered per second.
//
//   udp_load --port 6969 [--threads 4] [--batch 64] [--seconds 10] [--peers 100000]
//            [--torrents 1000] [--numwant 50] [--populate]
//
// --populate announces every peer once (event started) and exits: the swarms of a run.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/datagram.hpp"
#include "platform/poller.hpp"
#include "udp/udp_packet.hpp"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

// parse keeps threads, batch, peers and torrents at 1 or more; the modulo operations and the batch
// loop rely on it.
struct Options {
  std::uint16_t port = 6969;
  int threads = 4;
  int batch = 64;
  double seconds = 10;
  std::uint32_t peers = 100000;
  std::uint32_t torrents = 1000;
  std::int32_t numWant = 50;
  bool populate = false;
};

// Shared by all threads, hence atomic. The counts need not add up to the announces sent: a reply
// that comes after its batch was given up counts as bad, and its announce already as lost.
struct Totals {
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> bad{0};
  std::atomic<std::uint64_t> errors{0};
};

// The info hash of torrent `n`: "ostrel-bench-" and the number in 7 digits (run.py writes the
// same hashes into opentracker's whitelist).
std::string torrentHash(std::uint32_t n) {
  // The prefix has 13 characters, so 7 digits make the 20 bytes of an info hash: 42 gives
  // ostrel-bench-0000042. From 10,000,000 on the last digit is cut off and hashes repeat.
  char text[40];
  std::snprintf(text, sizeof text, "ostrel-bench-%07u", n);
  return std::string(text, 20);
}

std::string peerId(std::uint32_t n) {
  // Eight characters and 12 digits make 20 bytes; a 32-bit number has at most 10 digits, so ids
  // never collide.
  char text[40];
  std::snprintf(text, sizeof text, "-OB0001-%012u", n);
  return std::string(text, 20);
}

bool waitReadable(platform::SocketHandle socket, int milliseconds) {
  bool readable = false;
  return platform::waitReadable(&socket, &readable, 1, milliseconds) > 0 && readable;
}

// Sends a connect until a reply comes; 0 when none came within 5 seconds.
std::uint64_t connectOnce(platform::SocketHandle socket, const platform::PeerAddress& server) {
  // Twenty tries of 250 ms each. Either packet can get lost, so each try sends again. All use the
  // same transaction id, so a late reply to an earlier try is accepted too.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string packet;
    udp::writeConnectRequest(0xC0FFEE, packet);
    platform::Datagram out;
    out.data = packet.data();
    out.length = packet.size();
    out.peer = server;
    platform::sendDatagrams(socket, &out, 1);
    if (!waitReadable(socket, 250)) continue;
    char buffer[64];
    platform::Datagram in;
    in.data = buffer;
    in.capacity = sizeof buffer;
    // A connect reply is 16 bytes: action 0, the transaction id at offset 4, and the connection id
    // at offset 8.
    if (platform::receiveDatagrams(socket, &in, 1) == 1 && in.length == 16 &&
        udp::readU32({buffer, 16}, 0) == 0 && udp::readU32({buffer, 16}, 4) == 0xC0FFEE) {
      return udp::readU64({buffer, 16}, 8);
    }
  }
  return 0;
}

// Works in lockstep: it sends one batch, then waits until every announce is answered or 500 ms are
// over, so at most one batch per thread is in flight.
void runThread(const Options& options, int index, Clock::time_point end, Totals& totals) {
  const platform::SocketHandle socket =
      platform::openDatagramSocket({0x7F000001, 0}, false, 4 << 20);
  if (socket == platform::kInvalidSocket) {
    std::fprintf(stderr, "udp_load: no socket\n");
    // Ends the whole process from this thread, so no totals are printed.
    std::exit(1);
  }
  const platform::PeerAddress server = platform::PeerAddress::ipv4(0x7F000001, options.port);
  const std::uint64_t id = connectOnce(socket, server);
  if (id == 0) {
    std::fprintf(stderr, "udp_load: no connect reply from port %u\n", options.port);
    std::exit(1);
  }
  const std::size_t batch = static_cast<std::size_t>(options.batch);
  // These vectors keep their size, because the datagrams in `out` and `in` point into `packets`
  // and `buffers`.
  std::vector<std::string> packets(batch);
  std::vector<platform::Datagram> out(batch);
  std::vector<std::array<char, 2048>> buffers(batch);
  std::vector<platform::Datagram> in(batch);
  // True while the announce still waits for its reply. An answered one stays as false, so a second
  // reply to it counts as bad.
  std::unordered_map<std::uint32_t, bool> inFlight;
  // Puts the thread number in the top byte: thread 2 sends 0x02000001 first.
  std::uint32_t transaction = static_cast<std::uint32_t>(index) << 24;
  // The shifts below would stay at zero forever from a zero state. An odd factor times a nonzero
  // number below 2^64 is never zero here, and each thread gets its own sequence.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(index + 1);
  // Populating: this thread's share of the peers, in order.
  std::uint32_t nextPeer = static_cast<std::uint32_t>(index);
  bool done = false;
  // The time is checked only between batches, so a run can pass `end` by one batch's wait.
  // Populating ignores the time.
  while (!done && (options.populate || Clock::now() < end)) {
    inFlight.clear();
    std::size_t count = 0;
    for (; count < batch; ++count) {
      std::uint32_t peer;
      if (options.populate) {
        if (nextPeer >= options.peers) break;
        peer = nextPeer;
        // With 4 threads, thread 1 takes peers 1, 5, 9 and so on, so the threads cover every peer
        // once without sharing a counter.
        nextPeer += static_cast<std::uint32_t>(options.threads);
      } else {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        peer = static_cast<std::uint32_t>(state % options.peers);
      }
      // A peer always falls in the same torrent, so a run finds the swarms --populate made if both
      // use the same --peers and --torrents. The defaults give 100 peers per torrent.
      const std::string hash = torrentHash(peer % options.torrents);
      const std::string idText = peerId(peer);
      udp::AnnounceRequest announce;
      announce.infoHash = hash;
      announce.peerId = idText;
      announce.left = peer % 3 == 0 ? 0 : 1000;
      announce.event = options.populate ? 2 : 0;
      announce.numWant = options.numWant;
      announce.key = peer;
      // Ports run from 1024 to 61023 and fit 16 bits; peer 100,000 gets 41024.
      announce.port = static_cast<std::uint16_t>(1024 + peer % 60000);
      packets[count].clear();
      udp::writeAnnounceRequest(id, ++transaction, announce, packets[count]);
      inFlight[transaction] = true;
      out[count].data = packets[count].data();
      out[count].length = packets[count].size();
      out[count].peer = server;
    }
    // Reached when this thread's share was an exact multiple of the batch size, so the last full
    // batch did not set `done`.
    if (count == 0) break;
    if (options.populate && count < batch) done = true;
    platform::sendDatagrams(socket, out.data(), static_cast<int>(count));
    // Starts from the number built, so a packet that was not sent ends up as lost.
    std::size_t waiting = count;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(500);
    while (waiting > 0 && Clock::now() < deadline) {
      if (!waitReadable(socket, 50)) continue;
      for (std::size_t i = 0; i < batch; ++i) {
        in[i].data = buffers[i].data();
        in[i].capacity = buffers[i].size();
      }
      const int received = platform::receiveDatagrams(socket, in.data(), static_cast<int>(batch));
      // A result of zero or less skips the loop, and the wait goes on until the deadline.
      for (int i = 0; i < received; ++i) {
        const std::string_view reply(in[i].data, in[i].length);
        // Too short for an action and a transaction id, so it can't be matched and its announce
        // keeps waiting.
        if (reply.size() < 8) {
          ++totals.bad;
          continue;
        }
        const std::uint32_t action = udp::readU32(reply, 0);
        const auto found = inFlight.find(udp::readU32(reply, 4));
        if (found == inFlight.end() || !found->second) {
          ++totals.bad;
          continue;
        }
        // Marked before the content is checked, so a malformed reply counts as bad but not also as
        // lost.
        found->second = false;
        --waiting;
        // The min keeps the unsigned subtraction from wrapping: 8 bytes give 0, and 320 bytes give
        // 300, which is 50 peers.
        const std::size_t peersBytes = reply.size() - std::min<std::size_t>(reply.size(), 20);
        if (action == 3) {
          ++totals.errors;
        } else if (action != 1 || reply.size() < 20 || peersBytes % 6 != 0 ||
                   peersBytes / 6 > static_cast<std::size_t>(options.numWant)) {
          ++totals.bad;
        } else {
          ++totals.answered;
        }
      }
    }
    totals.lost += waiting;
  }
  platform::closeSocket(socket);
}

// Every flag but --populate needs a value. atoi turns text that is no number into 0, which the
// clamps raise to 1: `--threads x` means one thread.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--populate") {
      options.populate = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (flag == "--port") {
      options.port = static_cast<std::uint16_t>(std::atoi(value));
    } else if (flag == "--threads") {
      options.threads = std::max(1, std::atoi(value));
    } else if (flag == "--batch") {
      options.batch = std::clamp(std::atoi(value), 1, 256);
    } else if (flag == "--seconds") {
      options.seconds = std::atof(value);
    } else if (flag == "--peers") {
      options.peers = static_cast<std::uint32_t>(std::max(1, std::atoi(value)));
    } else if (flag == "--torrents") {
      options.torrents = static_cast<std::uint32_t>(std::max(1, std::atoi(value)));
    } else if (flag == "--numwant") {
      options.numWant = std::atoi(value);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: udp_load --port N [--threads N] [--batch N] [--seconds S] "
                 "[--peers N] [--torrents N] [--numwant N] [--populate]\n");
    return 2;
  }
  Totals totals;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::microseconds(static_cast<std::int64_t>(options.seconds * 1e6));
  std::vector<std::thread> threads;
  for (int i = 0; i < options.threads; ++i) {
    // std::thread copies its arguments, and the atomics in Totals can't be copied, hence the
    // references. Both objects outlive the threads, which are joined below.
    threads.emplace_back(runThread, std::cref(options), i, end, std::ref(totals));
  }
  for (std::thread& thread : threads) thread.join();
  // Includes the connects and the wait for the last batch, so it can be longer than --seconds.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("announces %llu in %.2f s: %.0f/s; lost %llu, error replies %llu, bad replies %llu\n",
              static_cast<unsigned long long>(totals.answered.load()), elapsed,
              static_cast<double>(totals.answered.load()) / elapsed,
              static_cast<unsigned long long>(totals.lost.load()),
              static_cast<unsigned long long>(totals.errors.load()),
              static_cast<unsigned long long>(totals.bad.load()));
  // Only bad replies make the run fail; lost announces and error replies are just printed.
  return totals.bad.load() == 0 ? 0 : 1;
}
