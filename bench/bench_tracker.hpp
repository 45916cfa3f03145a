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
// The same into `response`, reset first as a connection resets its own for each request it
// reads: status, headers and body, the body keeping its room from the requests before.
void serveRequest(Tracker& tracker, std::string_view request, std::string_view address,
                  HttpResponse& response, const UserRecord& user = UserRecord{});

}  // namespace ostrel::bench
