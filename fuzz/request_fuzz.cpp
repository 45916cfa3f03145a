// Fuzz target of the request parsers: any bytes, taken as a whole request text, go through
// every parser without a crash, and what comes back keeps the parsers' promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "http/address_set.hpp"
#include "http/request_parser.hpp"
#include "net/client_address.hpp"

namespace {

// Aborts instead of using assert, so the checks stay active in builds that define NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ostrel::setLogConsoleForTesting(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view request(reinterpret_cast<const char*>(data), size);

  std::string path = ostrel::requestPath(request);
  check(path.size() <= size && path.find('?') == std::string::npos);

  for (std::string_view name : {"Cookie", "Authorization", "Content-Type", "Content-Length",
                                "Accept-Encoding", "Connection", ""}) {
    std::optional<std::string_view> value = ostrel::headerValue(request, name);
    if (!value) continue;
    // The value must be a view into the request itself. Comparing pointers catches a view of some
    // temporary copy, even one with the same text.
    check(value->data() >= request.data() &&
          value->data() + value->size() <= request.data() + request.size());
    check(value->find('\n') == std::string_view::npos);
  }

  std::optional<ostrel::BDict> params = ostrel::parseQuery(request);
  if (params) {
    // A parsed query may hold no empty values: whoever walks the parameters can rely on each one
    // being set.
    for (std::size_t i = 0; i < params->size(); ++i) check(!params->valueAt(i).isNone());
  }

  std::optional<ostrel::BDict> cookies = ostrel::parseCookies(request);
  if (cookies) {
    for (std::size_t i = 0; i < cookies->size(); ++i) check(cookies->valueAt(i).isString());
  }

  std::string login;
  std::string md5;
  bool authorized = ostrel::parseBasicAuth(request, login, md5);
  // On success md5 is the 16 raw bytes of a digest; on refusal both outputs must still be empty,
  // so no half-read credentials are left behind.
  check(authorized ? md5.size() == 16 : login.empty() && md5.empty());

  std::string decoded;
  if (ostrel::base64Decode(request, decoded)) {
    // Four base64 characters carry at most three bytes. The division comes first and drops an
    // incomplete group: 10 characters allow 6 bytes, not 7.
    check(decoded.size() <= size / 4 * 3);
    for (char c : decoded) check(c != '\0' && static_cast<unsigned char>(c) <= 127);
  }

  // Behind trusted proxies the forwarding headers name the client: what comes back is the
  // socket's address or an address in its canonical text.
  static const ostrel::AddressSet trusted =
      ostrel::AddressSet::parse("127.0.0.1 10.0.0.0/8 fd00::/8");
  const std::string client = ostrel::clientAddressOf("127.0.0.1", request, trusted);
  std::optional<ostrel::IpAddress> address = ostrel::parseIpAddress(client);
  check(address && ostrel::ipAddressText(*address) == client);
  for (std::string_view entry : ostrel::headerValues(request, "X-Forwarded-For")) {
    check(entry.find('\n') == std::string_view::npos);
    if (std::optional<ostrel::AddressRange> range = ostrel::parseAddressRange(entry)) {
      // Holds only if parsing cleared the host bits of the base, because contains masks the
      // address it is given but not the base.
      check(range->contains(range->base));
    }
  }

  std::optional<ostrel::BList> parts = ostrel::parseMultipart(request);
  if (parts) {
    for (const ostrel::BValue& part : *parts) {
      const ostrel::BDict* dict = part.asDict();
      // Every part needs both entries, and its data cannot be longer than the request it was cut
      // from.
      check(dict != nullptr && dict->getDict("disposition") != nullptr &&
            dict->getString("data") != nullptr && dict->getString("data")->size() <= size);
    }
  }
  return 0;
}
