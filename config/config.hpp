// The configuration store: the ordered (key, value) lines of "vorn.cfg".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

// Name of the configuration file, relative to the executable's directory.
inline constexpr const char* kConfigFileName = "vorn.cfg";

// Longest line read from the file, line end excluded. The rest of a longer line is skipped.
inline constexpr std::size_t kConfigLineMax = 1022;

class Config {
 public:
  // Empties the store and reads `path`. Logs and leaves the store empty when the file cannot
  // be opened.
  void load(const std::string& path);
  // Replaces `path` with every entry in store order, as "key = value" lines ending in CR LF.
  // The file is replaced in one step, so a failed save leaves the previous file whole; it then
  // logs and returns false.
  bool save(const std::string& path) const;

  // First entry with `key`, or the fallback.
  std::string getString(std::string_view key, std::string_view fallback) const;
  // The value read as a decimal integer: leading white space skipped, an optional sign, digits
  // up to the first other character, 0 when it does not start with a number, and the nearest
  // limit when it does not fit.
  int getInt(std::string_view key, int fallback) const;
  // Replaces the first entry with `key`, or appends one.
  void setString(std::string_view key, std::string_view value);
  void setInt(std::string_view key, int value);

  // Completes the store with the defaults of every known key, in the order of kConfigDefaults
  // (config_defaults.hpp), each by its rule. A number setting the file gives a value it cannot
  // keep (a port of "abc", a negative interval) is named in one log line with the value used
  // instead; one whose text is kept but is no plain number ("8000abc", "yes") is named with
  // what it reads as.
  void setDefaults();

  bool has(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The process-wide store.
Config& config();

}  // namespace ostrel
