// What the server asks of the tracker: who a request comes from, whether its address is
// banned, the answer to a GET or a POST, and the periodic work between steps. All of it is
// called on the main thread only.
#pragma once

#include <string_view>

#include "accounts/user_record.hpp"
#include "bencode/bvalue.hpp"
#include "http/http_response.hpp"

namespace ostrel {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  virtual UserRecord checkUser(std::string_view login, std::string_view md5) const = 0;
  // True when the address is banned; the response then holds the ban page.
  virtual bool isBanned(HttpResponse& response, std::string_view clientAddress) const = 0;
  // `params` is null when the query could not be parsed, `parts` when the body could not.
  // `request` is the whole request text as received, for what its header lines say
  // (headerValue).
  virtual void serveGet(HttpResponse& response, std::string_view clientAddress,
                        std::string_view path, const BDict* params, const UserRecord& user,
                        std::string_view request) = 0;
  virtual void servePost(HttpResponse& response, std::string_view clientAddress,
                         std::string_view path, const BDict* params, const BList* parts,
                         const UserRecord& user, std::string_view request) = 0;
  // The periodic work, once per server step.
  virtual void update() = 0;
};

}  // namespace ostrel
