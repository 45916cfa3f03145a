#include "util/password_digest.hpp"

#include "core/globals.hpp"
#include "util/md5.hpp"

namespace ostrel {

std::string passwordDigest(std::string_view login, std::string_view password) {
  // Fed in pieces, so no second copy of the password is made.
  Md5 md5;
  md5.update(login);
  md5.update(":");
  md5.update(globals().realm);
  md5.update(":");
  md5.update(password);
  return md5.finish();
}

}  // namespace ostrel
