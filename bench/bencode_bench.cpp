// The peer table as the tracker holds it: 1,000,000 peer records in 10,000 torrents, each
// record shaped as in the peer state file. Reports the heap bytes per peer record and the
// encode and decode rates.
//
//   build/default/bench/bencode_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <random>
#include <string>

#include "bencode/bcodec.hpp"

namespace ostrel {
namespace {

constexpr int kTorrents = 10'000;
constexpr int kPeersPerTorrent = 100;
constexpr std::int64_t kPeers = std::int64_t{kTorrents} * kPeersPerTorrent;

std::string randomBytes(std::mt19937_64& generator, std::size_t count) {
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

std::string dottedAddress(std::mt19937_64& generator) {
  std::uint64_t bits = generator();
  return std::to_string((bits & 0xff) | 1) + "." + std::to_string((bits >> 8) & 0xff) + "." +
         std::to_string((bits >> 16) & 0xff) + "." + std::to_string((bits >> 24) & 0xff);
}

// {"peers": {info hash: {peer id: {"connected", "downloaded", "ip", "left", "port",
// "uploaded"}}}}, built one announce at a time as the tracker does.
BDict buildPeerTable() {
  // The fixed seed makes every call build the same table, so the encode and decode runs work on
  // equal data.
  std::mt19937_64 generator(2026);
  BDict state;
  BDict& peers = state.ensureDict("peers");
  for (int t = 0; t < kTorrents; ++t) {
    BDict& torrent = peers.ensureDict(randomBytes(generator, 20));
    for (int p = 0; p < kPeersPerTorrent; ++p) {
      BDict record;
      record.setItem("ip", BString(dottedAddress(generator)));
      record.setItem("port", BLong(static_cast<std::int64_t>(generator() % 65536)));
      record.setItem("uploaded", BLong(static_cast<std::int64_t>(generator() % (1ull << 40))));
      record.setItem("downloaded", BLong(static_cast<std::int64_t>(generator() % (1ull << 40))));
      // 34 of each 100 peers (p = 0, 3, ... 99) have nothing left; no number is drawn for them.
      record.setItem("left",
                     BLong(p % 3 == 0 ? 0 : static_cast<std::int64_t>(generator() % (1ull << 34))));
      record.setItem("connected", BLong(static_cast<std::int64_t>(generator() % 86400)));
      record.pack();  // as the tracker stores its records
      torrent.setItem(randomBytes(generator, 20), std::move(record));
    }
  }
  return state;
}

// glibc's total for allocated blocks, so a difference of two readings includes malloc's headers
// and rounding, not just the bytes asked for.
std::size_t heapInUse() {
  return mallinfo2().uordblks;
}

// Built on the first call and kept: the library may call a benchmark function several times while
// it settles the iteration count, and the table need not be rebuilt each time.
const std::string& encodedTable() {
  static const std::string bytes = encode(buildPeerTable());
  return bytes;
}

void BM_BuildPeerTable(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t before = heapInUse();
    BDict table = buildPeerTable();
    std::size_t after = heapInUse();
    state.counters["heap_bytes_per_peer"] =
        static_cast<double>(after - before) / static_cast<double>(kPeers);
    // Freeing a million records is not part of building them. The explicit clear does it while the
    // clock is stopped; left to the destructor, it would run after ResumeTiming and be timed.
    state.PauseTiming();
    table.clear();
    state.ResumeTiming();
  }
  // The library multiplies this by the iterations and divides by the time: 3 iterations in 6 s
  // would show 500,000 peers per second.
  state.counters["peers_per_second"] = benchmark::Counter(
      static_cast<double>(kPeers), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_EncodePeerTable(benchmark::State& state) {
  BDict table = buildPeerTable();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string bytes = encode(table);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  // The library wants the total over the run, hence the product; the table does not change, so the
  // last size holds for every iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["encoded_bytes_per_peer"] = static_cast<double>(size) / kPeers;
}

void BM_DecodePeerTable(benchmark::State& state) {
  const std::string& bytes = encodedTable();
  for (auto _ : state) {
    BValue table = decode(bytes, 0);
    // Using the result keeps the decode from being optimized away. The table is destroyed at the
    // end of each pass, so the rate includes freeing it.
    benchmark::DoNotOptimize(table.isDict());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// A fixed count of three slow builds; the other two repeat until at least a second has been
// measured.
BENCHMARK(BM_BuildPeerTable)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EncodePeerTable)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodePeerTable)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
