/*
 * Appends a link to the caller's text piece by piece; before_ carries the separator from one
 * parameter to the next.
 */
#include "util/query_link.hpp"

#include "util/text_codec.hpp"

namespace ostrel {

QueryLink::QueryLink(std::string& out, std::string_view base) : out_(out) {
  if (base.find('?') == std::string_view::npos) {
    before_ = "?";
  } else if (!base.ends_with('?')) {
    // A base that ends in "?" leaves before_ empty, so the first name follows it directly.
    before_ = kQuerySeparator;
  }
  out_ += base;
}

std::string& QueryLink::key(std::string_view name) {
  out_ += before_;
  // From the second parameter on, the separator is the same whatever the base was.
  before_ = kQuerySeparator;
  out_ += name;
  out_ += '=';
  return out_;
}

QueryLink& QueryLink::add(std::string_view name, std::string_view value) {
  key(name) += value;
  return *this;
}

QueryLink& QueryLink::add(std::string_view name, std::int64_t number) {
  key(name) += std::to_string(number);
  return *this;
}

QueryLink& QueryLink::addEscaped(std::string_view name, std::string_view text) {
  appendUrlEncoded(key(name), text);
  return *this;
}

}  // namespace ostrel
