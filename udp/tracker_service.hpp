// The UDP front end's way into the tracker: an announce or scrape datagram becomes the same
// request an HTTP client sends (serveGet's "/announce" and "/scrape" paths), so that it goes
// through the same checks, allowed list, link forwarding, counters and peer table, and the
// tracker's bencoded reply becomes the UDP reply; a failure reason becomes an error reply with
// the same text.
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
  void announce(const std::string& address, const Request& request, std::string& out);
  void scrape(const std::string& address, const Request& request, std::string& out);

  Tracker& tracker_;
  const UserRecord nobody_;
};

// The parts of a tracker's announce reply body: the failure reason, else the interval and
// the peers as 6-byte entries (a compact string as it is; a list of dictionaries converted,
// entries without a dotted IPv4 address and integer port left out). False for a body that is
// neither.
struct AnnounceBody {
  bool failed = false;
  std::string failure;
  std::int64_t interval = 0;
  std::string peers;
};
bool readAnnounceBody(std::string_view body, AnnounceBody& reply);

// The event text of a UDP event number: none for 0, "completed", "started", "stopped", and
// the number's text for anything else (which the tracker refuses as an invalid event).
std::string eventText(std::uint32_t event);

}  // namespace ostrel::udp
