// Links with a query, as the pages write them into an href or a form action.
//
// The parameters follow the path with "?" before the first one and "&amp;" before each later
// one. In an HTML attribute a bare "&" begins a character reference, so a link such as
// "?a=1&copy=2" can reach the browser as another text; every link the site builds with a query
// is written through QueryLink, which keeps that rule in this one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// What stands between two parameters of a link inside an attribute.
inline constexpr std::string_view kQuerySeparator = "&amp;";

// Appends one link to the end of a text, one parameter at a time. The text must outlive it.
class QueryLink {
 public:
  // Starts the link at the end of `out` with `base`: a path ("/admin.html"), a path with a bare
  // "?", or a link that already holds a query written the same way (the base of a list's sort
  // and page links), to which the parameters are added.
  QueryLink(std::string& out, std::string_view base);

  // "?" or the separator, then `name` and "=". The caller appends a value that is safe in a URL
  // as it is (40 hexadecimal digits, a URL-escaped text); gives the text being written.
  std::string& key(std::string_view name);
  // A parameter whose value needs no escaping: a fixed word or a number.
  QueryLink& add(std::string_view name, std::string_view value);
  QueryLink& add(std::string_view name, std::int64_t number);
  // A parameter whose value is URL-escaped (appendUrlEncoded) on the way.
  QueryLink& addEscaped(std::string_view name, std::string_view text);

 private:
  std::string& out_;
  std::string_view before_;  // what the next parameter needs in front: "?", the separator or ""
};

}  // namespace ostrel
