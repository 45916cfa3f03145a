// The Log tab of the admin panel: the recent messages of the error log.
#pragma once

#include <string>

namespace ostrel {

// The kept messages, oldest first, with their time stamps; every message is HTML-escaped.
void logTable(std::string& out);

}  // namespace ostrel
