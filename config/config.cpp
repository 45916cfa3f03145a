// The configuration store: reading and writing "vorn.cfg", lookups and the defaults.
#include "config/config.hpp"

#include <algorithm>
#include <climits>
#include <string>

#include "config/config_defaults.hpp"
#include "core/globals.hpp"
#include "core/log.hpp"
#include "platform/file_system.hpp"

namespace ostrel {
namespace {

// Only the space separates a key from what follows it; tabs belong to the text.
constexpr char kBlank = ' ';

// Adds the entry of one line (line end already removed) to `entries`, or logs why not.
void parseLine(std::string_view line, std::vector<std::pair<std::string, std::string>>& entries) {
  // Only the very first character makes a comment.
  if (line.empty() || line.front() == '#') return;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    logMessage("config error - couldn't find \"=\", ignoring line\n");
    return;
  }
  // The "=" is not a blank, so the key always starts at or before it.
  const std::size_t keyStart = line.find_first_not_of(kBlank);
  std::size_t keyEnd = line.find(kBlank, keyStart);
  if (keyEnd == std::string_view::npos) keyEnd = line.size();
  std::size_t valueStart = line.find_first_not_of(kBlank, equals + 1);
  if (valueStart == std::string_view::npos) valueStart = line.size();
  entries.emplace_back(std::string(line.substr(keyStart, keyEnd - keyStart)),
                       std::string(line.substr(valueStart)));
}

// Reads the value as a signed 32-bit decimal number, stopping at the first character that is
// not a digit; values beyond the range give its nearest limit.
int parseInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated as a negative number so that INT_MIN itself fits.
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 - (text[i] - '0');
    if (value < static_cast<long long>(INT_MIN)) return negative ? INT_MIN : INT_MAX;
  }
  if (negative) return static_cast<int>(value);
  return value < -static_cast<long long>(INT_MAX) ? INT_MAX : static_cast<int>(-value);
}

// True for a whole decimal number that fits: an optional sign, digits and nothing after them
// but blanks. Other text still reads as its leading number, or 0.
bool isPlainNumber(std::string_view text) {
  std::size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  const std::size_t digits = i;
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (i == digits) return false;
  if (value > INT_MAX && text[0] != '-') return false;
  return text.find_first_not_of(kBlank, i) == std::string_view::npos;
}

// One line for a number setting whose text is no plain number, naming what it reads as.
void warnUnlessNumber(const char* key, const std::string& text) {
  if (isPlainNumber(text)) return;
  logMessage("config error - %s = \"%s\" is not a number, read as %d\n", key, text.c_str(),
             parseInt(text));
}

// The first entry with `key`, or the end.
template <typename Entries>
auto firstEntry(Entries& entries, std::string_view key) {
  return std::find_if(entries.begin(), entries.end(),
                      [key](const auto& entry) { return entry.first == key; });
}

// Appends the line of one entry: the key, " = ", the value and CR LF. A line read without a blank
// before its "=" ("port=8000") loads as a key that holds the "=", and the value repeats the text
// after it. Written as "key = value" such a line would grow at every start; it is written back
// as it was read instead, which loads again as the same entry.
void appendLine(std::string& bytes, std::string_view key, std::string_view value) {
  const std::size_t equals = key.find('=');
  if (equals != std::string_view::npos) {
    const std::string_view afterEquals = key.substr(equals + 1);
    if (value.substr(0, afterEquals.size()) == afterEquals) {
      bytes.append(key.substr(0, equals + 1));
      if (afterEquals.empty()) bytes.push_back(' ');
      bytes.append(value).append("\r\n");
      return;
    }
  }
  bytes.append(key).append(" = ").append(value).append("\r\n");
}

// Applies the rule of one key of the defaults table.
void applyDefault(Config& store, const ConfigDefault& entry) {
  switch (entry.rule) {
    case ConfigRule::kAtLeastZero:
      if (store.getInt(entry.key, -1) < 0) store.setInt(entry.key, parseInt(entry.value));
      break;
    case ConfigRule::kAtLeastOne:
      if (store.getInt(entry.key, 0) < 1) store.setInt(entry.key, parseInt(entry.value));
      break;
    case ConfigRule::kText:
      if (store.getString(entry.key, "").empty()) store.setString(entry.key, entry.value);
      break;
    case ConfigRule::kKeepDead:
      if (store.getInt(entry.key, -1) < 0) {
        // Taken over from the older key, which stays as it is.
        const int older = store.getInt(kConfigOldKeepDeadKey, -1);
        if (older <= 0) {
          store.setInt(entry.key, 0);
        } else if (older == 1) {
          store.setInt(entry.key, 1);
        }
      }
      break;
  }
}

}  // namespace

void Config::load(const std::string& path) {
  entries_.clear();
  std::string bytes;
  if (!platform::readWholeFile(path, bytes)) {
    logMessage("config error - error opening %s for reading\n", path.c_str());
    return;
  }
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    if (newline == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(newline + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    // A longer line keeps its first characters; the rest of it is skipped.
    if (line.size() > kConfigLineMax) line = line.substr(0, kConfigLineMax);
    parseLine(line, entries_);
  }
}

bool Config::save(const std::string& path) const {
  std::string bytes;
  for (const auto& [key, value] : entries_) appendLine(bytes, key, value);
  if (!platform::replaceFileContents(path, bytes)) {
    logMessage("config error - error opening %s for writing\n", path.c_str());
    return false;
  }
  return true;
}

std::string Config::getString(std::string_view key, std::string_view fallback) const {
  const auto it = firstEntry(entries_, key);
  return std::string(it == entries_.end() ? fallback : std::string_view(it->second));
}

int Config::getInt(std::string_view key, int fallback) const {
  const auto it = firstEntry(entries_, key);
  return it == entries_.end() ? fallback : parseInt(it->second);
}

void Config::setString(std::string_view key, std::string_view value) {
  const auto it = firstEntry(entries_, key);
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(key), std::string(value));
  } else {
    it->second = value;
  }
}

void Config::setInt(std::string_view key, int value) {
  setString(key, std::to_string(value));
}

bool Config::has(std::string_view key) const {
  return firstEntry(entries_, key) != entries_.end();
}

void Config::setDefaults() {
  if (globals().debug) logMessage("config - setting defaults\n");
  for (const ConfigDefault& entry : kConfigDefaults) {
    const bool present = has(entry.key);
    const std::string before = getString(entry.key, "");
    applyDefault(*this, entry);
    if (!present || entry.type == ConfigType::kText) continue;
    const std::string after = getString(entry.key, "");
    if (after != before) {
      logMessage("config error - %s = \"%s\" is not a valid value, using %s instead\n", entry.key,
                 before.c_str(), after.c_str());
    } else {
      warnUnlessNumber(entry.key, before);
    }
  }
  for (const ConfigReadOnlyKey& entry : kConfigReadOnlyKeys) {
    if (entry.type == ConfigType::kText || !has(entry.key)) continue;
    warnUnlessNumber(entry.key, getString(entry.key, ""));
  }
}

Config& config() {
  static Config store;
  return store;
}

}  // namespace ostrel
