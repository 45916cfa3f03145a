// Parsing of one HTTP request text: the request line, the header lines, the blank line and, for
// a POST, the body. Every parser takes the whole text and returns what it found; failures are
// logged and reported as none or false.
//
// Headers are looked up only among the header lines (the lines after the request line up to
// the first empty line), by name without regard to case, so a body or a query that happens to
// contain a line such as "Cookie: x" never acts as a header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/bvalue.hpp"

namespace ostrel {

// The request target without its query, not URL-decoded; empty when the request line has no
// two blanks.
std::string requestPath(std::string_view request);

// The query parameters of the request line, keys and values URL-decoded. "num_want",
// "numwant", "sort" and "page" are BInt; "port", "uploaded", "downloaded" and "left" are
// BLong (both read like atoi: leading blanks, a sign, digits; 0 when there is no number;
// clamped when out of range); everything else is BString. A repeated key keeps the last value.
// A piece between "&"s that has no "=" is skipped; one at the end stops the parse (logged).
// None when the request line is malformed.
std::optional<BDict> parseQuery(std::string_view request);

// The pairs of the "Cookie" header as BString values, URL-decoded and unquoted. None when
// there is no such header or it is malformed (logged).
std::optional<BDict> parseCookies(std::string_view request);

// The credentials of an "Authorization: Basic" header: the login and the 16 raw bytes of the
// MD5 digest of login ":" realm ":" password. The password itself is not kept. False (both
// outputs empty) when there is no such header or it is malformed (logged).
bool parseBasicAuth(std::string_view request, std::string& login, std::string& md5);

// The credentials a request carries: HTTP Basic's when it has a whole pair, otherwise the
// "login" and "md5" cookies when both are there; otherwise both outputs are empty.
void readCredentials(std::string_view request, std::string& login, std::string& md5);

// Standard base64 with "=" padding, for 7-bit credentials: false for a length that is not a
// multiple of 4, misplaced padding, a character outside the alphabet or a byte above 127. The
// result ends at the first NUL byte.
bool base64Decode(std::string_view text, std::string& out);

// The parts of a multipart/form-data body, one BDict each: "disposition" (the attributes of
// the part's Content-Disposition header, unquoted) and "data" (the content bytes as sent).
// None when the request has no boundary or the body is malformed (logged).
std::optional<BList> parseMultipart(std::string_view request);

// The value of the first header line named `name` (any case), without the blanks around it;
// a view into `request`. None when there is no such complete header line.
std::optional<std::string_view> headerValue(std::string_view request, std::string_view name);

// The values of every complete header line named `name` (any case), in the order they came;
// views into `request`.
std::vector<std::string_view> headerValues(std::string_view request, std::string_view name);

}  // namespace ostrel
