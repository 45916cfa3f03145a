// The configuration keys as data: the defaults that complete every store at start, the keys
// that are read elsewhere but never defaulted, and the keys the tracker writes back.
#pragma once

#include <span>
#include <string_view>

namespace ostrel {

enum class ConfigType { kBool, kInt, kText };

// How Config::setDefaults completes one key.
enum class ConfigRule {
  kAtLeastZero,  // integer: set the default when missing or negative; 0 and text stay
  kAtLeastOne,   // integer: set the default when missing, below 1 or not a number
  kText,         // text: set the default when missing or empty (even an empty default)
  kKeepDead,     // keep_dead only: taken from the older vorn_display_all when missing
};

struct ConfigDefault {
  const char* key;
  ConfigType type;
  ConfigRule rule;
  const char* value;  // the default, as it is written into the file
  const char* meaning;
};

// Every key Config::setDefaults completes, in the order it visits them, which is the order of
// the keys in a new file.
extern const std::span<const ConfigDefault> kConfigDefaults;

struct ConfigReadOnlyKey {
  const char* key;
  ConfigType type;
  const char* fallback;  // what the reader uses while the key is missing
  const char* meaning;
};

// Keys that are read but never defaulted: a new file does not hold them, and their readers
// apply the fallback given here. "vorn_tag" stands for the numbered keys vorn_tag1, vorn_tag2,
// and so on.
extern const std::span<const ConfigReadOnlyKey> kConfigReadOnlyKeys;

// The older name of keep_dead, read only while completing the defaults.
inline constexpr const char* kConfigOldKeepDeadKey = "vorn_display_all";

// The keys Tracker::saveSettings stores its live values under, in the order it stores them.
extern const std::span<const char* const> kSavedSettingKeys;

// What a reader falls back to for `key` while the store lacks it: the default of a defaulted key,
// the fallback of a read-only key, or "" for a key of neither table.
const char* configFallback(std::string_view key);

}  // namespace ostrel
