// The UDP front end's way into the tracker: an announce datagram becomes the tracker's announce
// (Tracker::announce, which HTTP's "/announce" runs as well) and a scrape the same request an
// HTTP client sends ("/scrape"), so that both go through the same checks, allowed list, link
// forwarding, counters and peer table; the peers come back as 6- or 18-byte entries of the
// client's own family, and a failure reason becomes an error reply with the same text.
#pragma once

#include <string>
#include <string_view>

#include "accounts/user_record.hpp"
#include "bencode/bvalue.hpp"
#include "udp/udp_service.hpp"

namespace ostrel {
class Tracker;
}

namespace ostrel::udp {

// The error texts of what only the UDP front end refuses.
inline constexpr std::string_view kBannedText = "access denied";
inline constexpr std::string_view kScrapeRefusedText = "scrape not allowed";

class TrackerService final : public UdpService {
 public:
  explicit TrackerService(Tracker& tracker) : tracker_(tracker) {}

  void serve(const platform::PeerAddress& peer, const Request& request, std::string& out) override;

 private:
  void announce(std::string_view address, bool ipv6, const Request& request, std::string& out);
  void scrape(const std::string& address, const Request& request, std::string& out);

  Tracker& tracker_;
  const UserRecord nobody_;
  std::string peers_;  // the peer entries of the reply being written
};

}  // namespace ostrel::udp
