// The tracker as the server sees it: a RequestHandler that hands each request to a Tracker it
// does not own. The executable's service and the tests that drive a real tracker through the
// request cycle both use it; one with more periodic work overrides update and calls this one.
#pragma once

#include <string_view>

#include "http/request_handler.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {

class TrackerHandler : public RequestHandler {
 public:
  // `tracker` must outlive the handler; it is not used before the first call.
  explicit TrackerHandler(Tracker& tracker) : tracker_(tracker) {}

  UserRecord checkUser(std::string_view login, std::string_view md5) const override;
  bool isBanned(HttpResponse& response, std::string_view clientAddress) const override;
  void serveGet(HttpResponse& response, std::string_view clientAddress, std::string_view path,
                const BDict* params, const UserRecord& user, std::string_view request) override;
  void servePost(HttpResponse& response, std::string_view clientAddress, std::string_view path,
                 const BDict* params, const BList* parts, const UserRecord& user,
                 std::string_view request) override;
  void update() override;

 private:
  Tracker& tracker_;
};

}  // namespace ostrel
