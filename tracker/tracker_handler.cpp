/*
 * Passes each server call straight to the Tracker held by reference, so every result comes from
 * that one object.
 */
#include "tracker/tracker_handler.hpp"

namespace ostrel {

UserRecord TrackerHandler::checkUser(std::string_view login, std::string_view md5) const {
  return tracker_.checkUser(login, md5);
}

bool TrackerHandler::isBanned(HttpResponse& response, std::string_view clientAddress) const {
  return tracker_.isBanned(response, clientAddress);
}

// Nothing is copied or kept here, so the views and pointers need only stay valid until the tracker
// returns.
void TrackerHandler::serveGet(HttpResponse& response, std::string_view clientAddress,
                              std::string_view path, const BDict* params, const UserRecord& user,
                              std::string_view request) {
  tracker_.serveGet(response, clientAddress, path, params, user, request);
}

void TrackerHandler::servePost(HttpResponse& response, std::string_view clientAddress,
                               std::string_view path, const BDict* params, const BList* parts,
                               const UserRecord& user, std::string_view request) {
  tracker_.servePost(response, clientAddress, path, params, parts, user, request);
}

// Runs in the caller's thread and returns only once the tracker's own update has finished.
void TrackerHandler::update() {
  tracker_.update();
}

}  // namespace ostrel
