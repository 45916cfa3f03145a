// What the tracker benchmarks share: a configuration as the server's, with every state file in
// a scratch directory of the benchmark's own; the seeded 20-byte values they use as info
// hashes and peer ids; and one GET served as the main thread serves it (parseQuery, then
// Tracker::serveGet).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "accounts/user_record.hpp"
#include "http/http_response.hpp"
#include "tracker/tracker.hpp"

namespace ostrel::bench {

// 20 bytes drawn from a generator seeded with `seed`: the same seed, the same bytes.
std::string bytesOf(std::uint64_t seed);

// Every byte as "%XX" (upper-case hexadecimal), as a query carries raw 20-byte values.
std::string escapedBytes(std::string_view bytes);

// config() at its defaults, with the tracker's state files (dfile, stats_file, users, tags,
// bans) in `directory`, which is made if missing; the console log and debug output off.
void configureTracker(const std::filesystem::path& directory);

// `request` (the whole request text) as a GET from `address`, without its header lines.
HttpResponse serveRequest(Tracker& tracker, std::string_view request, std::string_view address,
                          const UserRecord& user = UserRecord{});

// `request` as the server's main thread serves a GET (net/http_connection.cpp's request cycle
// with the server's settings): the user from its credentials or cookies, the keep-alive rule,
// the ban check, parseQuery and serveGet, the body compressed as the request accepts at
// `compressionLevel`, the access log, and the response laid out as it goes on the wire into
// `wire`.
void serveOnMainThread(Tracker& tracker, std::string_view request, std::string_view address,
                       int compressionLevel, std::string& wire);

}  // namespace ostrel::bench
