// The password digest of an account: MD5 over login, ":", the realm setting, ":", password.
// Stored in the users file and compared at login; the password itself is never kept.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The 16 raw digest bytes, with the realm of the process settings.
std::string passwordDigest(std::string_view login, std::string_view password);

}  // namespace ostrel
