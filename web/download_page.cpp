/*
 * Serves a listed torrent's file as a download. serveDownloadPage checks the setting and the
 * user's right, turns info_hash into a hash and looks up the file name in the allowed list, so the
 * name comes from that list and not from the request. Once the file is found, the headers are set
 * and the body is the file's bytes, or a re-encoded copy with the forced announce URL.
 */
#include "web/download_page.hpp"

#include "bencode/bcodec.hpp"
#include "bencode/bvalue.hpp"
#include "platform/clock.hpp"
#include "tracker/tracker.hpp"
#include "util/file_util.hpp"
#include "util/text_codec.hpp"

namespace ostrel {

namespace {

// The file name of a listed torrent, or empty when it is not listed with a full entry.
std::string listedFileName(Tracker& tracker, std::string_view infoHash) {
  const BDict* allowed = tracker.allowedTorrents();
  const BList* entry = allowed == nullptr ? nullptr : allowed->getList(infoHash);
  // The size test also makes the read of element 0 valid.
  if (entry == nullptr || entry->size() < 6) return {};
  const BString* name = (*entry)[0].asString();
  return name == nullptr ? std::string() : name->getValue();
}

void setDownloadHeaders(Tracker& tracker, HttpResponse& response, std::string_view fileName) {
  const std::string name = headerSafeFileName(fileName);
  response.status = "200 OK";
  response.headers.setItem("Content-Type", "application/x-bittorrent; name=\"" + name + "\"");
  response.headers.setItem("Content-Disposition", "attachment; filename=\"" + name + "\"");
  // The setting is in minutes and is widened first, so that the product is computed in 64 bits: 5
  // gives 300 seconds.
  const std::int64_t expires =
      platform::nowSeconds() + std::int64_t{tracker.settings().fileExpires} * 60;
  response.headers.setItem("Expires", platform::asctimeText(platform::utcTime(expires)) + " GMT");
}

}  // namespace

std::string headerSafeFileName(std::string_view name) {
  std::string safe;
  safe.reserve(name.size());
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under 0x20; the cast
    // keeps UTF-8 names whole.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || byte < 0x20 || byte == 0x7f) continue;
    safe += c;
  }
  return safe;
}

void serveDownloadPage(Tracker& tracker, HttpResponse& response, const PageRequest& request) {
  const TrackerSettings& settings = tracker.settings();
  if (!settings.allowTorrentDownloads || !request.user.has(access::kDownload)) {
    response.status = "403 Forbidden";
    return;
  }
  const BString* hex = request.params.getString("info_hash");
  if (hex == nullptr) {
    response.status = "404 Not Found";
    return;
  }
  // Either hash of a hybrid torrent names its one file.
  const std::string infoHash(tracker.primaryHashOf(hexToHash(hex->view())));
  const std::string fileName = infoHash.empty() ? std::string() : listedFileName(tracker, infoHash);
  // Joined as they stand, with no separator added between directory and name.
  const std::string path = settings.allowedDir + fileName;
  // Decided before setDownloadHeaders, so a 404 carries no download headers.
  if (fileName.empty() || !fileExists(path)) {
    response.status = "404 Not Found";
    return;
  }
  setDownloadHeaders(tracker, response, fileName);
  std::string bytes = readFile(path);
  if (settings.forceAnnounceOnDownload && !settings.forceAnnounceUrl.empty()) {
    BValue torrent = decode(bytes);
    if (BDict* dict = torrent.asDict()) {
      // Clients hash the bencoded "info" value, so the encoding has to reproduce it byte for byte.
      dict->setItem("announce", settings.forceAnnounceUrl);
      encodeTo(*dict, response.body);
    }
    return;
  }
  response.body = std::move(bytes);
}

}  // namespace ostrel
