// UDP announce load generator: each thread connects once from a socket of its own, then keeps a
// window of announces in flight from a pool of peers spread over a pool of torrents: it sends a
// batch with one sendmmsg whenever a batch fits in the window, and reads the replies with
// recvmmsg as they come. A request unanswered after --timeout-ms counts as lost and leaves the
// window, so that a lost datagram costs the load no more than that. Every reply is checked: its
// action, its transaction id among those in flight, and its size (20 bytes plus whole 6-byte
// peers, no more than num_want). It prints announces answered per second.
//
//   udp_load --port 6969 [--threads 4] [--batch 64] [--window 256] [--timeout-ms 250]
//            [--seconds 10] [--peers 100000] [--torrents 1000] [--numwant 50] [--populate]
//
// --populate announces every peer once (event started) and exits: the swarms of a run.
//
// The window, not a rate, sets the load: a server answers as fast as it can, and the requests
// that wait for it are at most threads x window (keep that below what the server's receive
// buffer holds, about 4 MB / 1 KB a datagram, or the excess is dropped before the server sees
// it). A generator that sent one batch and waited for all of its replies before the next left
// the server idle between batches, and one lost reply stalled its thread for the whole timeout.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/datagram.hpp"
#include "platform/poller.hpp"
#include "udp/udp_packet.hpp"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

struct Options {
  std::uint16_t port = 6969;
  int threads = 4;
  int batch = 64;
  int window = 256;
  int timeoutMs = 250;
  double seconds = 10;
  std::uint32_t peers = 100000;
  std::uint32_t torrents = 1000;
  std::int32_t numWant = 50;
  bool populate = false;
};

struct Totals {
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> bad{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> late{0};  // replies to requests already counted as lost
};

// The info hash of torrent `n`: "ostrel-bench-" and the number in 7 digits (run.py writes the
// same hashes into opentracker's whitelist).
std::string torrentHash(std::uint32_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "ostrel-bench-%07u", n);
  return std::string(text, 20);
}

// The peer id of peer `n`, "-OB0001-" and the number in 12 digits, written into `out`.
void writePeerId(std::uint32_t n, char (&out)[20]) {
  std::memcpy(out, "-OB0001-", 8);
  for (int i = 19; i >= 8; --i, n /= 10) out[i] = static_cast<char>('0' + n % 10);
}

bool waitReadable(platform::SocketHandle socket, int milliseconds) {
  bool readable = false;
  return platform::waitReadable(&socket, &readable, 1, milliseconds) > 0 && readable;
}

// Sends a connect until a reply comes; 0 when none came within 5 seconds.
std::uint64_t connectOnce(platform::SocketHandle socket, const platform::PeerAddress& server) {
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
    if (platform::receiveDatagrams(socket, &in, 1) == 1 && in.length == 16 &&
        udp::readU32({buffer, 16}, 0) == 0 && udp::readU32({buffer, 16}, 4) == 0xC0FFEE) {
      return udp::readU64({buffer, 16}, 8);
    }
  }
  return 0;
}

// The requests of one thread in flight, by transaction id: the low bits of an id are its slot
// in a ring of a power of two at least twice the window, so a lookup is one index and a
// comparison. Ids are sent in order, so the oldest request in flight is the next slot from
// `oldest` that is still taken.
class InFlight {
 public:
  InFlight(std::size_t window, std::uint32_t firstId) : next_(firstId), oldest_(firstId) {
    std::size_t size = 4096;
    while (size < 2 * window) size *= 2;
    slots_.resize(size);
    mask_ = static_cast<std::uint32_t>(size - 1);
  }

  std::size_t count() const { return count_; }

  // A new request sent at `now`: its transaction id. A request of the same slot still waiting
  // (sent a whole ring of ids ago) is given up as lost.
  std::uint32_t add(Clock::time_point now) {
    Slot& slot = slots_[next_ & mask_];
    if (slot.state == State::kWaiting) {
      --count_;
      ++lost_;
    }
    slot.id = next_;
    slot.sent = now;
    slot.state = State::kWaiting;
    ++count_;
    return next_++;
  }

  enum class Taken { kWaiting, kLate, kUnknown };
  // Takes the request of a reply's id: kWaiting for one in flight, kLate for one given up as
  // lost, kUnknown for any other (never sent, answered already, or too old to tell).
  Taken take(std::uint32_t id) {
    Slot& slot = slots_[id & mask_];
    if (slot.id != id) return Taken::kUnknown;
    if (slot.state == State::kExpired) {
      slot.state = State::kFree;
      return Taken::kLate;
    }
    if (slot.state != State::kWaiting) return Taken::kUnknown;
    slot.state = State::kFree;
    --count_;
    return Taken::kWaiting;
  }

  // Gives up the requests sent before `limit`.
  void expire(Clock::time_point limit) {
    for (; oldest_ != next_; ++oldest_) {
      Slot& slot = slots_[oldest_ & mask_];
      if (slot.state != State::kWaiting || slot.id != oldest_) continue;
      if (slot.sent >= limit) break;
      slot.state = State::kExpired;
      --count_;
      ++lost_;
    }
  }

  // The requests given up since the last call.
  std::uint64_t takeLost() { return std::exchange(lost_, 0); }

 private:
  enum class State : std::uint8_t { kFree, kWaiting, kExpired };
  struct Slot {
    std::uint32_t id = 0;
    State state = State::kFree;
    Clock::time_point sent;
  };
  std::vector<Slot> slots_;
  std::uint32_t mask_ = 0;
  std::uint32_t next_;
  std::uint32_t oldest_;
  std::size_t count_ = 0;
  std::uint64_t lost_ = 0;
};

void runThread(const Options& options, int index, const std::vector<std::string>& hashes,
               Clock::time_point end, Totals& totals) {
  const platform::SocketHandle socket =
      platform::openDatagramSocket({0x7F000001, 0}, false, 4 << 20);
  if (socket == platform::kInvalidSocket) {
    std::fprintf(stderr, "udp_load: no socket\n");
    std::exit(1);
  }
  const platform::PeerAddress server = platform::PeerAddress::ipv4(0x7F000001, options.port);
  const std::uint64_t id = connectOnce(socket, server);
  if (id == 0) {
    std::fprintf(stderr, "udp_load: no connect reply from port %u\n", options.port);
    std::exit(1);
  }
  const std::size_t batch = static_cast<std::size_t>(options.batch);
  const std::size_t window = std::max(batch, static_cast<std::size_t>(options.window));
  const auto timeout = std::chrono::milliseconds(options.timeoutMs);
  std::vector<std::string> packets(batch);
  std::vector<platform::Datagram> out(batch);
  std::vector<std::array<char, 2048>> buffers(batch);
  std::vector<platform::Datagram> in(batch);
  InFlight inFlight(window, static_cast<std::uint32_t>(index) << 24);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(index + 1);
  // Populating: this thread's share of the peers, in order.
  std::uint32_t nextPeer = static_cast<std::uint32_t>(index);
  char peerId[20];
  Clock::time_point lastSent = Clock::now();
  for (;;) {
    const Clock::time_point now = Clock::now();
    const bool sending = options.populate ? nextPeer < options.peers : now < end;
    if (!sending && (inFlight.count() == 0 || now >= lastSent + timeout)) {
      inFlight.expire(Clock::time_point::max());
      totals.lost += inFlight.takeLost();
      break;
    }
    inFlight.expire(now - timeout);
    totals.lost += inFlight.takeLost();
    std::size_t count = 0;
    for (; sending && inFlight.count() + batch <= window && count < batch; ++count) {
      std::uint32_t peer;
      if (options.populate) {
        if (nextPeer >= options.peers) break;
        peer = nextPeer;
        nextPeer += static_cast<std::uint32_t>(options.threads);
      } else {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        peer = static_cast<std::uint32_t>(state % options.peers);
      }
      writePeerId(peer, peerId);
      udp::AnnounceRequest announce;
      announce.infoHash = hashes[peer % options.torrents];
      announce.peerId = {peerId, sizeof peerId};
      announce.left = peer % 3 == 0 ? 0 : 1000;
      announce.event = options.populate ? 2 : 0;
      announce.numWant = options.numWant;
      announce.key = peer;
      announce.port = static_cast<std::uint16_t>(1024 + peer % 60000);
      packets[count].clear();
      udp::writeAnnounceRequest(id, inFlight.add(now), announce, packets[count]);
      out[count].data = packets[count].data();
      out[count].length = packets[count].size();
      out[count].peer = server;
    }
    if (count > 0) {
      platform::sendDatagrams(socket, out.data(), static_cast<int>(count));
      lastSent = now;
    }
    for (std::size_t i = 0; i < batch; ++i) {
      in[i].data = buffers[i].data();
      in[i].capacity = buffers[i].size();
    }
    int received = platform::receiveDatagrams(socket, in.data(), static_cast<int>(batch));
    if (received <= 0) {
      // Nothing to read: wait for replies unless there is room to send more.
      if (count == 0 && waitReadable(socket, 10)) {
        received = platform::receiveDatagrams(socket, in.data(), static_cast<int>(batch));
      }
      if (received <= 0) continue;
    }
    for (int i = 0; i < received; ++i) {
      const std::string_view reply(in[i].data, in[i].length);
      const InFlight::Taken taken =
          reply.size() < 8 ? InFlight::Taken::kUnknown : inFlight.take(udp::readU32(reply, 4));
      if (taken != InFlight::Taken::kWaiting) {
        ++(taken == InFlight::Taken::kLate ? totals.late : totals.bad);
        continue;
      }
      const std::uint32_t action = udp::readU32(reply, 0);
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
  platform::closeSocket(socket);
}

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
      options.batch = std::clamp(std::atoi(value), 1, 1024);
    } else if (flag == "--window") {
      options.window = std::clamp(std::atoi(value), 1, 1 << 20);
    } else if (flag == "--timeout-ms") {
      options.timeoutMs = std::clamp(std::atoi(value), 1, 60000);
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
                 "usage: udp_load --port N [--threads N] [--batch N] [--window N] "
                 "[--timeout-ms N] [--seconds S] [--peers N] [--torrents N] [--numwant N] "
                 "[--populate]\n");
    return 2;
  }
  std::vector<std::string> hashes;
  hashes.reserve(options.torrents);
  for (std::uint32_t n = 0; n < options.torrents; ++n) hashes.push_back(torrentHash(n));
  Totals totals;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::microseconds(static_cast<std::int64_t>(options.seconds * 1e6));
  std::vector<std::thread> threads;
  for (int i = 0; i < options.threads; ++i) {
    threads.emplace_back(runThread, std::cref(options), i, std::cref(hashes), end,
                         std::ref(totals));
  }
  for (std::thread& thread : threads) thread.join();
  // The rate over the sending time: what is answered after the end was sent before it.
  const double elapsed = options.populate
                             ? std::chrono::duration<double>(Clock::now() - start).count()
                             : std::chrono::duration<double>(end - start).count();
  std::printf(
      "announces %llu in %.2f s: %.0f/s; lost %llu (late %llu), error replies %llu, bad replies "
      "%llu\n",
      static_cast<unsigned long long>(totals.answered.load()), elapsed,
      static_cast<double>(totals.answered.load()) / elapsed,
      static_cast<unsigned long long>(totals.lost.load()),
      static_cast<unsigned long long>(totals.late.load()),
      static_cast<unsigned long long>(totals.errors.load()),
      static_cast<unsigned long long>(totals.bad.load()));
  return totals.bad.load() == 0 ? 0 : 1;
}
