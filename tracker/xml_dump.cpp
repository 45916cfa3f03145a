// The XML dump of the peer table, for programs that read the tracker's state.
#include <string>

#include "core/log.hpp"
#include "platform/file_system.hpp"
#include "tracker/tracker.hpp"
#include "util/text_codec.hpp"  // hashToHex

namespace ostrel {

namespace {

// Text for an XML attribute value: the markup characters as entities, line ends as character
// references, and the control bytes XML 1.0 does not allow left out.
std::string xmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\n':
        escaped += "&#10;";
        break;
      case '\r':
        escaped += "&#13;";
        break;
      case '\t':
        escaped += c;
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) escaped += c;
    }
  }
  return escaped;
}

void appendAttribute(std::string& xml, const char* name, std::string_view value) {
  xml.append(" ").append(name).append("=\"").append(value).append("\"");
}

// The attributes of a torrent from its allowed-directory entry: file name, name, added, size,
// file count.
void appendTorrentFileAttributes(std::string& xml, const BList& entry) {
  static constexpr const char* kNames[] = {"filename", "name", "added", "size", "files"};
  for (std::size_t i = 0; i < 5 && i < entry.size(); ++i) {
    const std::string text = entry[i].toString();
    appendAttribute(xml, kNames[i], i < 2 ? xmlEscape(text) : text);
  }
}

void appendTagAttributes(std::string& xml, const BDict& tag) {
  static constexpr std::pair<const char*, const char*> kKeys[] = {
      {"tag", "tag"}, {"name", "uploadname"}, {"uploader", "uploader"}};
  for (const auto& [key, attribute] : kKeys) {
    if (const BValue* value = tag.getItem(key)) {
      appendAttribute(xml, attribute, xmlEscape(value->toString()));
    }
  }
}

void appendPeer(std::string& xml, std::string_view peerId, const BDict& record, std::int64_t now) {
  xml.append("<peer id=\"").append(hashToHex(peerId)).append("\"");
  if (const BValue* ip = record.getItem("ip")) appendAttribute(xml, "ip", ip->toString());
  for (const char* key : {"uploaded", "downloaded"}) {
    if (const BValue* value = record.getItem(key)) appendAttribute(xml, key, value->toString());
  }
  std::int64_t number = 0;
  if (record.getInteger("left", number)) appendAttribute(xml, "left", std::to_string(number));
  if (record.getInteger("connected", number)) {
    appendAttribute(xml, "connected", std::to_string(now - number));
  }
  if (const BValue* hop = record.getItem("hop")) appendAttribute(xml, "hop", hop->toString());
  xml.append(" />\n");
}

// "<peers>" (or the element `name`) with the records of one swarm; nothing for a value that
// is no dictionary.
void appendPeerList(std::string& xml, const char* name, const BValue* swarm, std::int64_t now) {
  const BDict* records = swarm == nullptr ? nullptr : swarm->asDict();
  if (records == nullptr) return;
  if (records->isEmpty()) {
    xml.append("<").append(name).append(" />\n");
    return;
  }
  xml.append("<").append(name).append(">\n");
  for (std::size_t p = 0; p < records->size(); ++p) {
    if (const BDict* record = records->valueAt(p).asDict()) {
      appendPeer(xml, records->keyAt(p), *record, now);
    }
  }
  xml.append("</").append(name).append(">\n");
}

}  // namespace

// A hybrid torrent is one element under its primary hash; what its second hash adds is in
// attributes and an element of their own ("hash2", "completed2", "<peers2>"), which readers of
// the older layout pass over.
std::string Tracker::xmlDump() {
  std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<torrents>\n";
  BDict& torrents = peers();
  BDict* counts = completed();
  const std::int64_t time = now();
  for (std::size_t t = 0; t < torrents.size(); ++t) {
    const std::string_view key = torrents.keyAt(t);
    const std::string_view infoHash = primaryHashOf(key);
    const BValue* swarm = infoHash == key ? &torrents.valueAt(t) : torrents.getItem(infoHash);
    // The second hash's swarm goes with its primary one, where that is in the table.
    if (infoHash != key && swarm != nullptr) continue;
    xml.append("<torrent hash=\"").append(hashToHex(infoHash)).append("\"");
    if (allowedTorrents_) {
      const BList* entry = allowedTorrents_->getList(infoHash);
      if (entry != nullptr && entry->size() >= 6) appendTorrentFileAttributes(xml, *entry);
    }
    if (const BValue* count = counts == nullptr ? nullptr : counts->getItem(infoHash)) {
      appendAttribute(xml, "completed", count->toString());
    }
    if (const BDict* tag = accounts_.tags().getDict(infoHash)) appendTagAttributes(xml, *tag);
    const std::string_view second = secondHashOf(infoHash);
    if (!second.empty()) {
      appendAttribute(xml, "hash2", hashToHex(second));
      if (const BValue* count = counts == nullptr ? nullptr : counts->getItem(second)) {
        appendAttribute(xml, "completed2", count->toString());
      }
    }
    xml.append(">\n");
    appendPeerList(xml, "peers", swarm, time);
    if (!second.empty()) appendPeerList(xml, "peers2", torrents.getItem(second), time);
    xml.append("</torrent>\n");
  }
  xml.append("</torrents>\n");
  return xml;
}

void Tracker::dumpXml() {
  const std::string xml = xmlDump();
  if (!platform::replaceFileContents(settings_.dumpXmlFile, xml)) {
    logMessage("tracker error - unable to open %s for writing\n", settings_.dumpXmlFile.c_str());
  }
}

}  // namespace ostrel
