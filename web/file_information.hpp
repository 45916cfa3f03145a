// The "File Information" block of a listed torrent, as the statistics and comments pages show
// it: name, info hash, date added, size and file count from its allowed entry, then the
// torrent's own comment when vorn_show_file_comment is on.
#pragma once

#include <string>
#include <string_view>

#include "bencode/bvalue.hpp"

namespace ostrel {

class Tracker;

// Appends the block for `entry`, the torrent's allowed entry (nothing unless it is a list of at
// least 6 elements). `hexHash` is the info hash as the request gave it, 40 hexadecimal digits.
void appendFileInformation(std::string& out, const Tracker& tracker, const BValue* entry,
                           std::string_view hexHash);

}  // namespace ostrel
