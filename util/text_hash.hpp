// A hash for tables keyed by text that are looked up with std::string_view, without making a
// std::string for each lookup.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace ostrel {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>()(text);
  }
};

}  // namespace ostrel
