// Writes the documentation that lists the configuration keys, from the one table of them
// (config/config_defaults.hpp), so that it cannot drift from the program:
//
//   ostrel_config_doc sample         the documented sample configuration (contrib/vorn.cfg.sample)
//   ostrel_config_doc man PAGE       PAGE with the lines between its settings markers replaced
//                                    by the list of settings (contrib/ostrel.8)
//
// Both go to standard output. Exit status 1 on a wrong argument or an unreadable page.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "config/config_defaults.hpp"

namespace {

using ostrel::ConfigDefault;
using ostrel::ConfigReadOnlyKey;
using ostrel::ConfigRule;
using ostrel::ConfigType;

// The man page's lines that enclose the generated list; everything else is written by hand.
constexpr std::string_view kManBegin = ".\\\" settings: generated from the defaults table";
constexpr std::string_view kManEnd = ".\\\" settings: end";

std::string_view typeText(ConfigType type) {
  switch (type) {
    case ConfigType::kBool:
      return "0 or 1";
    case ConfigType::kInt:
      return "number";
    case ConfigType::kText:
      break;
  }
  return "text";
}

// The values a defaulted key keeps; others get the default at start.
std::string_view kindText(const ConfigDefault& entry) {
  if (entry.type == ConfigType::kText) return "text";
  if (entry.type == ConfigType::kBool) return "0 or 1";
  return entry.rule == ConfigRule::kAtLeastOne ? "a number, 1 or more" : "a number, 0 or more";
}

// A value as the man page shows it: texts quoted, an empty one named.
std::string shown(const char* value, ConfigType type) {
  if (type != ConfigType::kText) return value;
  return *value == '\0' ? std::string("empty") : "\"" + std::string(value) + "\"";
}

bool isOlderKey(const ConfigReadOnlyKey& entry) {
  return std::string_view(entry.key) == ostrel::kConfigOldKeepDeadKey;
}

void writeSample(std::ostream& out) {
  out << "# vorn.cfg: the settings of ostrel, one \"key = value\" a line; a line whose first\n"
         "# character is \"#\" is a comment. The program reads the file from its working\n"
         "# directory, fills in every missing setting with its default and writes the file back\n"
         "# at each start (comments are not kept). A value outside its kind (an empty text, a\n"
         "# negative number, a port of 0) gets the default, and a number that does not parse is\n"
         "# named in the log at start with the value used instead. Generated from the program's\n"
         "# table of settings; ostrel(8) describes each one.\n"
         "#\n"
         "# Every setting the program writes, with its default, in the order of a new file:\n";
  for (const ConfigDefault& entry : ostrel::kConfigDefaults) {
    out << "\n# " << entry.meaning << " (" << kindText(entry) << ")\n"
        << entry.key << " = " << entry.value << "\n";
  }
  out << "\n# Settings that are read but never written by the program; while a key is missing,\n"
         "# the value shown is used. Remove the \"#\" to set one.\n";
  for (const ConfigReadOnlyKey& entry : ostrel::kConfigReadOnlyKeys) {
    if (isOlderKey(entry)) continue;
    const std::string key =
        std::string_view(entry.key) == "vorn_tag" ? std::string("vorn_tag1") : entry.key;
    out << "\n# " << entry.meaning << " (" << typeText(entry.type) << ")\n"
        << "#" << key << " = " << entry.fallback << "\n";
  }
}

// Text set in roff: a backslash is written as "\e", and a line may not start with a dot or an
// apostrophe.
std::string roff(std::string_view text) {
  std::string out;
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out = "\\&";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

void writeManSettings(std::ostream& out) {
  out << kManBegin << "\n";
  out << ".SS \"Settings the program writes\"\n"
         "Completing the defaults at start visits these keys in this order, which is the order "
         "of a new file.\n";
  for (const ConfigDefault& entry : ostrel::kConfigDefaults) {
    out << ".TP\n.B " << roff(entry.key) << "\n"
        << roff(entry.meaning) << ".\n"
        << "Type: " << roff(kindText(entry))
        << ". Default: " << roff(shown(entry.value, entry.type)) << ".\n";
    if (entry.rule == ConfigRule::kKeepDead) {
      out << "When missing or negative it is taken from the older key vorn_display_all (missing "
             "or 0 gives 0, 1 gives 1).\n";
    }
  }
  out << ".SS \"Settings that are read but never written\"\n"
         "They are absent from a new file; while a key is missing, the value given here is "
         "used.\n";
  for (const ConfigReadOnlyKey& entry : ostrel::kConfigReadOnlyKeys) {
    out << ".TP\n.B " << roff(entry.key) << (std::string_view(entry.key) == "vorn_tag" ? "N" : "")
        << "\n"
        << roff(entry.meaning) << ".\n";
    if (isOlderKey(entry)) {
      out << "Read only while the defaults are completed; never changed or removed.\n";
    } else {
      out << "Type: " << roff(typeText(entry.type))
          << ". Used while missing: " << roff(shown(entry.fallback, entry.type)) << ".\n";
    }
  }
  out << kManEnd << "\n";
}

// Copies `page` with its settings list regenerated. False when it has no pair of markers.
bool writeManPage(std::istream& page, std::ostream& out) {
  std::string line;
  bool inside = false;
  bool replaced = false;
  while (std::getline(page, line)) {
    if (!inside && line == kManBegin) {
      inside = true;
      continue;
    }
    if (inside) {
      if (line == kManEnd) {
        writeManSettings(out);
        inside = false;
        replaced = true;
      }
      continue;
    }
    out << line << "\n";
  }
  return replaced && !inside;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "sample" && argc == 2) {
    writeSample(std::cout);
    return std::cout.flush() ? 0 : 1;
  }
  if (mode == "man" && argc == 3) {
    std::ifstream page(argv[2], std::ios::binary);
    if (!page) {
      std::fprintf(stderr, "ostrel_config_doc: cannot read %s\n", argv[2]);
      return 1;
    }
    std::ostringstream out;
    if (!writeManPage(page, out)) {
      std::fprintf(stderr, "ostrel_config_doc: %s lacks the settings markers\n", argv[2]);
      return 1;
    }
    std::cout << out.str();
    return std::cout.flush() ? 0 : 1;
  }
  std::fprintf(stderr, "usage: ostrel_config_doc sample | ostrel_config_doc man PAGE\n");
  return 1;
}
