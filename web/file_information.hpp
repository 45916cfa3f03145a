// The "File Information" block of a listed torrent, as the statistics and comments pages show
// it: name, info hash, date added, size and file count from its allowed entry, then the
// torrent's own comment when vorn_show_file_comment is on.
#pragma once

#include <string>
#include <string_view>

#include "web/torrent_entry.hpp"

namespace ostrel {

class Tracker;

// Appends the block for the torrent's allowed entry (nothing unless it is valid). `hexHash` is
// the info hash as the request gave it, 40 hexadecimal digits.
void appendFileInformation(std::string& out, const Tracker& tracker, const TorrentEntry& entry,
                           std::string_view hexHash);

}  // namespace ostrel
