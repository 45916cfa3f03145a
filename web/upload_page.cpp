/*
 * Takes torrent files from visitors with the upload right, in two handlers: serveUploadForm writes
 * the form, and serveUploadPost turns the posted parts into UploadFields and passes them to
 * receiveUpload. That function runs its checks, stores the re-encoded torrent, records its tag
 * entry and then, if the settings ask for it, has the tracker parse the file at once. Both
 * handlers test the right, the upload directory and the torrent limit. The order in receiveUpload
 * matters, because later steps rely on what earlier ones have established.
 */
#include "web/upload_page.hpp"

#include <optional>
#include <string>
#include <vector>

#include "bencode/bcodec.hpp"
#include "bencode/bvalue.hpp"
#include "core/log.hpp"
#include "tracker/torrent_info.hpp"
#include "tracker/tracker.hpp"
#include "util/display_text.hpp"
#include "util/file_util.hpp"
#include "util/info_hash.hpp"
#include "util/text_codec.hpp"
#include "web/page_frame.hpp"

namespace ostrel {

namespace {

constexpr std::string_view kTitleSuffix = "Torrent Uploader";

// What the form posted. `data` points into the request's parts.
struct UploadFields {
  std::string fileName;
  std::string_view data;
  std::string name;
  std::string infoLink;
  std::string tag;
};

bool torrentLimitReached(Tracker& tracker) {
  const int limit = tracker.settings().maxTorrents;
  const BDict* allowed = tracker.allowedTorrents();
  // A limit of 0 or less means no limit, and testing that first keeps a negative number out of the
  // unsigned cast. Reaching the limit exactly already counts, so a limit of 10 admits a tenth
  // torrent but no eleventh.
  return limit > 0 && allowed != nullptr && allowed->size() >= static_cast<std::size_t>(limit);
}

void appendTagSelect(std::string& out, const Tracker& tracker) {
  const auto& tags = tracker.accounts().tagDefinitions();
  // Without defined tags the form has no "tag" field; the tag then stays empty and goes through
  // isValidTag like any other.
  if (tags.empty()) return;
  out += "Tag/Category <select name=\"tag\">\n";
  for (const Accounts::TagDefinition& tag : tags) {
    out += "<option>";
    appendHtmlEscaped(out, tag.name);
    out += "\n";
  }
  out += "</select>\n";
}

void appendAnnounceNote(std::string& out, const Tracker& tracker) {
  const std::string& forced = tracker.settings().forceAnnounceUrl;
  if (!forced.empty()) {
    out += "<li><strong>Auto Announce URL:</strong> ";
    appendHtmlEscaped(out, forced);
    out += "</li>\n";
    return;
  }
  // Without a forced URL the host is taken from the browser's own location by script, so the note
  // names the address under which the visitor reached the tracker.
  out += "<script type=\"text/javascript\" language=\"javascript\">\n";
  out +=
      "document.write(\"<li class=announce><strong>Announce URL:</strong> http://\" + "
      "parent.location.host + \"/announce</li>\");";
  out += "\n</script>\n";
}

void appendUploadForm(std::string& out, const Tracker& tracker) {
  const std::string limit = std::to_string(kMaxUploadFieldBytes);
  out += "<form method=\"post\" action=\"/upload.html\" enctype=\"multipart/form-data\">\n";
  out += "Torrent File to Upload<br>\n<input name=\"torrent\" type=file size=50><br><br>\n";
  out += "Name (Optional - See Note Below)<br>\n";
  out += "<input name=\"name\" type=text size=64 maxlength=" + limit + "> <br><br>\n";
  if (tracker.settings().allowInfoLink) {
    out += "Informational Link (Optional - See Note Below)<br>\n";
  }
  out +=
      "<input name=\"infolink\" type=text size=64 maxlength=" + limit + " value=\"\"> <br><br>\n";
  appendTagSelect(out, tracker);
  out += "<ul>\n<li>If <b>Name</b> is left blank, the torrent filename will be used.</li>\n";
  out += "<li>Names must be less than " + limit + " characters long</li>\n";
  out += "<li>HTML cannot be used in these fields.</li>\n";
  out += "<li>Informational Links must start with <b>http://</b></li>\n";
  out += "<li><strong>Max. File Size:</strong> " + sizeText(kStatedMaxFileBytes) + "</li>\n";
  appendAnnounceNote(out, tracker);
  out += "</ul>\n<input type=submit value=\"Upload\">\n";
  out += "<input type=button value=\"Cancel\" onClick=\"javascript:history.back()\">\n";
  out += "</form>\n";
}

// The posted fields; none when the parts are malformed (a part without a name, a torrent part
// without a file name).
std::optional<UploadFields> collectFields(const BList& parts) {
  UploadFields fields;
  for (const BValue& item : parts) {
    const BDict* part = item.asDict();
    const BDict* disposition = part == nullptr ? nullptr : part->getDict("disposition");
    const BValue* data = part == nullptr ? nullptr : part->getItem("data");
    // A part without a disposition or data is passed over, while one that has both but no name
    // rejects the whole form. Names not listed below are ignored, and when a field is repeated the
    // last one counts.
    if (disposition == nullptr || data == nullptr) continue;
    const BString* name = disposition->getString("name");
    if (name == nullptr) return std::nullopt;
    const std::string_view field = name->view();
    if (field == "torrent") {
      const BString* fileName = disposition->getString("filename");
      if (fileName == nullptr) return std::nullopt;
      fields.fileName = uploadedFileName(fileName->view());
      fields.data = data->bytes();
    } else if (field == "name") {
      // The form's maxlength binds only browsers that honour it, so the length is enforced again
      // here. The excess is cut off, not refused.
      fields.name = data->bytes().substr(0, kMaxUploadFieldBytes);
    } else if (field == "infolink") {
      fields.infoLink = data->bytes().substr(0, kMaxUploadFieldBytes);
    } else if (field == "tag") {
      fields.tag = data->bytes();
    }
  }
  return fields;
}

void appendResultStart(std::string& out, const UserRecord& user) {
  out += "<html>\n<head>\n<title>VORN File Uploader</title>\n";
  styleSheetLink(out, "\n");
  out += "</head>\n<body>\n";
  loginParagraph(out, user.login);
}

void appendFailure(std::string& out, std::string_view reason) {
  out += "<h3>Upload Failed</h3>\n<p>";
  out += reason;
  out += " Click <a href=\"/upload.html\">here</a> to return to the upload page.</p>\n";
}

void appendReadiness(std::string& out, Tracker& tracker, const std::string& path) {
  const TrackerSettings& settings = tracker.settings();
  if (settings.parseOnUpload) {
    // Parsing adds to the list of allowed torrents and is left out when the tracker keeps none.
    if (tracker.allowedTorrents() != nullptr) tracker.parseTorrentFile(path);
    out += "<p>The uploaded file is ready. You should start seeding it now.</p>\n";
    return;
  }
  out += "<p>The uploaded file will be ready in ";
  out += std::to_string(settings.parseAllowedInterval);
  out += settings.parseAllowedInterval == 1 ? " minute" : " minutes";
  out += ". You should start seeding it as soon as possible.</p>\n";
}

// True when the tracker already knows a hash of the torrent: it has peers, or it is listed
// (a hybrid's second hash counts as listed). A listed torrent is refused too, so that nobody
// takes over the uploader entry of another's torrent by sending it again under a new file
// name.
bool isKnownTorrent(Tracker& tracker, std::string_view infoHash) {
  // isAllowedHash is asked only when there is a list of allowed torrents, so the null test must
  // stay in front of it.
  return tracker.hasTorrent(infoHash) ||
         (tracker.allowedTorrents() != nullptr && tracker.isAllowedHash(infoHash));
}

// The hashes of an uploaded torrent's info dictionary, primary first; none without an info
// dictionary. An info dictionary of no kind the tracker reads gives its SHA-1 hash, as it
// always did: the scan of the upload directory reports the file.
std::vector<std::string> uploadedHashes(const BValue& torrent) {
  const BDict* dict = torrent.asDict();
  const BDict* info = dict == nullptr ? nullptr : dict->getDict("info");
  if (info == nullptr) return {};
  TorrentInfo read;
  if (!readTorrentInfo(*info, read)) return {infoHashOf(torrent)};
  std::vector<std::string> hashes = {read.primaryHash()};
  if (!read.secondHash().empty()) hashes.push_back(read.secondHash());
  return hashes;
}

// The checks in their fixed order, then the stored file. Every failure leaves nothing behind.
void receiveUpload(Tracker& tracker, std::string& out, const PageRequest& request,
                   const UploadFields& fields) {
  const TrackerSettings& settings = tracker.settings();
  // Nothing is put between the two parts, so uploadDir must end with a separator. The file name
  // has none, as uploadedFileName has cut it down to the last component.
  const std::string path = settings.uploadDir + fields.fileName;
  const std::size_t dot = fields.fileName.rfind('.');
  // The view is taken from fields.fileName itself; calling substr on the string would make a
  // temporary and leave the view dangling. "a.b.torrent" gives ".torrent", and a name without a
  // dot gives an empty extension, which is refused below.
  const std::string_view extension =
      dot == std::string::npos ? std::string_view() : std::string_view(fields.fileName).substr(dot);
  constexpr std::string_view kCorrupt = "The uploaded file is corrupt or invalid.";
  // A path handed on as a C string ends at a zero byte, while the extension test looks at the
  // whole name, so such names are refused first.
  if (fields.data.empty() || fields.fileName.find('\0') != std::string::npos) {
    appendFailure(out, kCorrupt);
    return;
  }
  if (extension != ".torrent") {
    appendFailure(out, "The uploaded file is not a .torrent file.");
    return;
  }
  if (!tracker.accounts().isValidTag(fields.tag)) {
    appendFailure(out, "The file tag is invalid.");
    return;
  }
  // An existing file is never replaced by an upload; this is settled before the work of decoding.
  if (fileExists(path)) {
    appendFailure(out, "The uploaded file already exists.");
    return;
  }
  BValue torrent = decode(fields.data);
  const std::vector<std::string> hashes = uploadedHashes(torrent);
  if (hashes.empty()) {
    appendFailure(out, kCorrupt);
    return;
  }
  const std::string& infoHash = hashes.front();
  // A hybrid torrent has two hashes, and a match on either one is enough to refuse it.
  for (const std::string& hash : hashes) {
    if (isKnownTorrent(tracker, hash)) {
      appendFailure(out, "A file with the uploaded file's info hash already exists.");
      return;
    }
  }
  // The dictionary cannot be null here: uploadedHashes returns hashes only if it found an info
  // dictionary inside it.
  BDict& dict = *torrent.asDict();
  // The announce URL lies outside the info dictionary, so replacing it leaves the hashes computed
  // above valid.
  if (!settings.forceAnnounceUrl.empty()) dict.setItem("announce", settings.forceAnnounceUrl);
  // The stored file is the canonical encoding of what was sent, written to a temporary file and
  // moved into place, so a failed write leaves no partial file. A missing upload directory is
  // made first.
  if (!ensureDirectory(settings.uploadDir) || !writeFile(path, encode(dict))) {
    appendFailure(out, "The uploaded file could not be stored.");
    return;
  }
  // The tag entry follows the successful write, so a refused or failed upload leaves no entry
  // behind. The uploader is the login of the request, not something the form can choose.
  tracker.accounts().setTagInfo(infoHash, fields.tag, fields.name, request.user.login,
                                fields.infoLink, -1, tracker.globalTorrents());
  out += "<h3>Upload Successful</h3>\n";
  out +=
      "<p><a href=\"/upload.html\">Upload Another Torrent</a> | <a href=\"/index.html\">Return "
      "To Tracker</a></p>\n\n";
  // Comes after setTagInfo, so the name, tag and uploader are already recorded when the file is
  // parsed.
  appendReadiness(out, tracker, path);
  logMessage("%s uploaded %s\n", std::string(request.clientAddress).c_str(),
             fields.fileName.c_str());
}

}  // namespace

std::string uploadedFileName(std::string_view fileName) {
  // Both kinds of separator count, as a browser may send a full path: "C:\dir\a.torrent" becomes
  // "a.torrent". A name that ends in a separator becomes empty, and receiveUpload then refuses it
  // for its extension.
  const std::size_t separator = fileName.find_last_of("\\/");
  return std::string(separator == std::string_view::npos ? fileName
                                                         : fileName.substr(separator + 1));
}

void serveUploadForm(Tracker& tracker, HttpResponse& response, const PageRequest& request) {
  htmlPreamble(response);
  if (!request.user.has(access::kUpload)) {
    deniedPage(response, tracker, kTitleSuffix, request.user);
    return;
  }
  const std::uint64_t start = startClock();
  std::string& out = response.body;
  pageHead(out, tracker, kTitleSuffix, request.user.login, "upload");
  out += "<hr>\n";
  if (tracker.settings().uploadDir.empty()) {
    out += "<p class=\"denied\">This tracker does not allow torrent uploads.</p>\n";
  } else if (torrentLimitReached(tracker)) {
    out += "<p class=\"denied\">This tracker has reached its torrent limit.</p>\n";
    generationTimeParagraph(out, tracker, start);
    pageEnd(out);
    return;
  } else {
    appendUploadForm(out, tracker);
  }
  returnToTrackerLink(out);
  generationTimeParagraph(out, tracker, start);
  pageEnd(out);
}

void serveUploadPost(Tracker& tracker, HttpResponse& response, const PageRequest& request) {
  const std::uint64_t start = startClock();
  // The form page makes the same tests, but a post can arrive without it, or after the limit has
  // been reached in the meantime.
  if (!request.user.has(access::kUpload) || tracker.settings().uploadDir.empty() ||
      torrentLimitReached(tracker)) {
    response.status = "403 Forbidden";
    return;
  }
  std::optional<UploadFields> fields;
  // A request without parts leaves fields unset, just as malformed parts do, and both get the same
  // 400.
  if (request.parts != nullptr) fields = collectFields(*request.parts);
  if (!fields) {
    response.status = "400 Bad Request";
    return;
  }
  // The page is begun after the last status refusal. From here on a failed upload is reported as
  // text within the page and not through the status.
  htmlPreamble(response);
  std::string& out = response.body;
  appendResultStart(out, request.user);
  receiveUpload(tracker, out, request, *fields);
  generationTimeParagraph(out, tracker, start);
  pageEnd(out);
}

}  // namespace ostrel
