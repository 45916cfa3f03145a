// The tracker's settings as read from the configuration store: one table declares each key, the
// member it fills and how it is read; applyConfig and saveSettings walk it.
#pragma once

#include <string>

#include "config/config.hpp"

namespace ostrel {

// X(kind, member, key). Kinds: Dir (text; "/" appended when missing), Text, Int, Bool.
#define OSTREL_TRACKER_SETTINGS(X)                                    \
  X(Dir, allowedDir, "allowed_dir")                                   \
  X(Dir, uploadDir, "vorn_upload_dir")                                \
  X(Dir, externalTorrentDir, "vorn_external_torrent_dir")             \
  X(Dir, archiveDir, "vorn_archive_dir")                              \
  X(Dir, fileDir, "vorn_file_dir")                                    \
  X(Text, dfile, "dfile")                                             \
  X(Text, commentsFile, "vorn_comments_file")                         \
  X(Text, tagFile, "vorn_tag_file")                                   \
  X(Text, usersFile, "vorn_users_file")                               \
  X(Text, staticHeader, "vorn_static_header")                         \
  X(Text, staticFooter, "vorn_static_footer")                         \
  X(Text, dumpXmlFile, "vorn_dump_xml_file")                          \
  X(Text, imageBarFill, "image_bar_fill")                             \
  X(Text, imageBarTrans, "image_bar_trans")                           \
  X(Text, forceAnnounceUrl, "vorn_force_announce_url")                \
  X(Bool, forceAnnounceOnDownload, "vorn_force_announce_on_download") \
  X(Int, parseAllowedInterval, "parse_allowed_interval")              \
  X(Int, saveDfileInterval, "save_dfile_interval")                    \
  X(Int, downloaderTimeoutInterval, "downloader_timeout_interval")    \
  X(Int, refreshStaticInterval, "vorn_refresh_static_interval")       \
  X(Int, dumpXmlInterval, "vorn_dump_xml_interval")                   \
  X(Int, announceInterval, "announce_interval")                       \
  X(Int, minRequestInterval, "min_request_interval")                  \
  X(Int, responseSize, "response_size")                               \
  X(Int, maxGive, "max_give")                                         \
  X(Bool, keepDead, "keep_dead")                                      \
  X(Bool, allowScrape, "vorn_allow_scrape")                           \
  X(Bool, countUniquePeers, "vorn_count_unique_peers")                \
  X(Bool, deleteInvalid, "vorn_delete_invalid")                       \
  X(Bool, parseOnUpload, "vorn_parse_on_upload")                      \
  X(Int, maxTorrents, "vorn_max_torrents")                            \
  X(Bool, enableCompactMode, "enable_compact_mode")                   \
  X(Text, statsFile, "stats_file")                                    \
  X(Text, clientsFile, "clients_file")                                \
  X(Text, staticBanFile, "vorn_static_ban_file")                      \
  X(Text, banFile, "vorn_ban_file")                                   \
  X(Text, trackerTitle, "tracker_title")                              \
  X(Bool, showInfoHash, "vorn_show_info_hash")                        \
  X(Bool, showNames, "show_names")                                    \
  X(Bool, showStats, "vorn_show_stats")                               \
  X(Bool, allowTorrentDownloads, "vorn_allow_torrent_downloads")      \
  X(Bool, allowComments, "vorn_allow_comments")                       \
  X(Bool, showAdded, "vorn_show_added")                               \
  X(Bool, showSize, "vorn_show_size")                                 \
  X(Bool, showNumFiles, "vorn_show_num_files")                        \
  X(Bool, showCompleted, "vorn_show_completed")                       \
  X(Bool, showTransferred, "vorn_show_transferred")                   \
  X(Bool, showMinLeft, "vorn_show_min_left")                          \
  X(Bool, showAverageLeft, "vorn_show_average_left")                  \
  X(Bool, showMaxLeft, "vorn_show_max_left")                          \
  X(Bool, showLeftAsProgress, "vorn_show_left_as_progress")           \
  X(Bool, showUploader, "vorn_show_uploader")                         \
  X(Bool, allowInfoLink, "vorn_allow_info_link")                      \
  X(Bool, allowSearch, "vorn_allow_search")                           \
  X(Bool, allowSort, "vorn_allow_sort")                               \
  X(Bool, showFileComment, "vorn_show_file_comment")                  \
  X(Bool, showFileContents, "vorn_show_file_contents")                \
  X(Bool, showShareRatios, "vorn_show_share_ratios")                  \
  X(Bool, showAverageDlRate, "vorn_show_average_dl_rate")             \
  X(Bool, showAverageUlRate, "vorn_show_average_ul_rate")             \
  X(Bool, deleteOwnTorrents, "vorn_delete_own_torrents")              \
  X(Bool, showGenTime, "vorn_show_gen_time")                          \
  X(Bool, useMouseovers, "halvo_use_mouseovers")                      \
  X(Int, blockSearchRobots, "pexa_block_search_robots")               \
  X(Int, perPage, "vorn_per_page")                                    \
  X(Int, usersPerPage, "vorn_users_per_page")                         \
  X(Int, maxPeersDisplay, "vorn_max_peers_display")                   \
  X(Int, clientsPerPage, "clients_per_page")                          \
  X(Int, guestAccess, "vorn_guest_access")                            \
  X(Int, memberAccess, "vorn_member_access")                          \
  X(Int, fileExpires, "vorn_file_expires")                            \
  X(Bool, resolveHostnames, "resolve_hostnames")                      \
  X(Int, scrapeMaxHashes, "scrape_max_hashes")

namespace detail {
using SettingDir = std::string;
using SettingText = std::string;
using SettingInt = int;
using SettingBool = bool;
}  // namespace detail

// Turns the settings table into a struct with one typed member per row, so a new row is enough to
// gain a member. readTrackerSettings fills a whole struct from a Config; storeTrackerSetting goes
// the other way, one key at a time, and reports an unknown key by returning false. A struct that
// was merely constructed holds empty strings, zeros and false, not the configured fallbacks, so it
// should come from readTrackerSettings before its values are used. The members stand in row order,
// which is also the order an aggregate initializer would follow.
struct TrackerSettings {
// The kind is pasted onto `Setting` to name an alias in detail: Int gives detail::SettingInt,
// which is int, so X(Int, maxGive, "max_give") becomes `detail::SettingInt maxGive{};`. A new kind
// therefore needs its alias there, or the struct stops compiling. Dir and Text both come out as
// std::string, so the type does not tell whether a "/" was appended; the row does. The key goes
// unused here but must stay a parameter, because the table passes three arguments to X. The braces
// matter for Int and Bool, which would otherwise be left uninitialized in a default-constructed
// struct.
#define OSTREL_SETTING_MEMBER(kind, member, key) detail::Setting##kind member{};
  // The table calls its argument once per row, and the macro brings its own semicolon, so the rows
  // need no separator. Two rows with the same member name fail to compile here, while two with the
  // same key pass unnoticed, since this expansion drops the key. Moving a row moves its member,
  // and with it the layout and the construction order, so everything that includes this header
  // must be rebuilt together. The helper macro is undefined right after, which leaves its name
  // free, whereas OSTREL_TRACKER_SETTINGS stays defined for code that needs the keys too.
  OSTREL_TRACKER_SETTINGS(OSTREL_SETTING_MEMBER)
#undef OSTREL_SETTING_MEMBER
};

// Reads every setting of the table; a missing key reads as its configured fallback.
TrackerSettings readTrackerSettings(const Config& store);

// Stores the setting under `key` into `store` (booleans as 0 or 1); false for a key that is not
// a tracker setting.
bool storeTrackerSetting(Config& store, const TrackerSettings& settings, std::string_view key);

}  // namespace ostrel
