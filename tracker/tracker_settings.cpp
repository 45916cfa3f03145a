/*
 * Moves settings between a Config and a TrackerSettings by expanding one list,
 * OSTREL_TRACKER_SETTINGS, twice: once to read its entries, once to store the entry whose key
 * matches. Overloads of read and store choose the conversion from the member's type.
 */
#include "tracker/tracker_settings.hpp"

#include <cstdlib>

#include "config/config_defaults.hpp"
#include "core/globals.hpp"

namespace ostrel {

namespace {

std::string readText(const Config& store, const char* key) {
  return store.getString(key, configFallback(key));
}

// The fallback is text, so atoi converts it; text with no leading number gives 0.
int readInt(const Config& store, const char* key) {
  return store.getInt(key, std::atoi(configFallback(key)));
}

void read(const Config& store, const char* key, detail::SettingInt& value, bool) {
  value = readInt(store, key);
}
// Any nonzero number counts as true, so a stored 2 reads as true.
void read(const Config& store, const char* key, detail::SettingBool& value, bool) {
  value = readInt(store, key) != 0;
}
void read(const Config& store, const char* key, std::string& value, bool directory) {
  value = readText(store, key);
  if (directory) value = withTrailingSeparator(std::move(value));
}

void store(Config& config, const char* key, const std::string& value) {
  config.setString(key, value);
}
void store(Config& config, const char* key, int value) {
  config.setInt(key, value);
}
void store(Config& config, const char* key, bool value) {
  config.setInt(key, value ? 1 : 0);
}

}  // namespace

TrackerSettings readTrackerSettings(const Config& config) {
  TrackerSettings settings;
// The kind becomes text here, so only Dir entries get a trailing separator.
#define OSTREL_READ_SETTING(kind, member, key) \
  read(config, key, settings.member, std::string_view(#kind) == "Dir");
  OSTREL_TRACKER_SETTINGS(OSTREL_READ_SETTING)
#undef OSTREL_READ_SETTING
  return settings;
}

// Returns false, leaving config untouched, when no entry has this key.
bool storeTrackerSetting(Config& config, const TrackerSettings& settings, std::string_view key) {
#define OSTREL_STORE_SETTING(kind, member, name) \
  if (key == name) {                             \
    store(config, name, settings.member);        \
    return true;                                 \
  }
  OSTREL_TRACKER_SETTINGS(OSTREL_STORE_SETTING)
#undef OSTREL_STORE_SETTING
  return false;
}

}  // namespace ostrel
