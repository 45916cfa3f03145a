// Requests to the site's pages as the connection code sends them: a GET or a multipart POST
// from a given user and address, to a tracker with every public page installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bencode/bcodec.hpp"
#include "http/request_parser.hpp"
#include "tests/tracker/tracker_fixture.hpp"
#include "util/file_util.hpp"
#include "util/info_hash.hpp"
#include "util/text_codec.hpp"
#include "web/site.hpp"

namespace ostrel::testing {

// One part of a multipart form; a file part has a file name.
struct FormPart {
  std::string name;
  std::optional<std::string> fileName;
  std::string data;
};

// A visitor who is not logged in, with the given rights.
inline UserRecord visitor(AccessFlags access) {
  UserRecord user;
  user.access = access;
  return user;
}

// A logged-in user with the given rights.
inline UserRecord member(const std::string& login, AccessFlags access) {
  UserRecord user = visitor(access);
  user.login = login;
  user.lowerLogin = toLower(login);
  user.md5 = std::string(16, '\x5a');
  user.created = "2024 01/02 03:04:05";
  return user;
}

// The bytes of a small single-file torrent, in canonical encoding unless `extra` adds keys
// after the fact.
inline std::string torrentBytes(const std::string& name, const std::string& announce = "",
                                std::int64_t length = 1000) {
  BDict info;
  info.setItem("name", name);
  info.setItem("length", BLong(length));
  info.setItem("piece length", BLong(16384));
  info.setItem("pieces", std::string(20, 'p'));
  BDict torrent;
  if (!announce.empty()) torrent.setItem("announce", announce);
  torrent.setItem("info", std::move(info));
  return encode(torrent);
}

inline std::string infoHashOfBytes(const std::string& bytes) {
  return infoHashOf(decode(bytes));
}

class PageRequestTest : public TrackerTest {
 protected:
  Tracker& startSite(const Settings& settings = {}) {
    start(settings);
    installSitePages(tracker());
    return tracker();
  }

  // A directory `name` of the scratch directory holding `files` (name -> bytes); its path.
  std::string directory(const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& files = {}) {
    const std::string path = file(name);
    std::filesystem::create_directories(path);
    for (const auto& [fileName, bytes] : files) writeBytes(path + "/" + fileName, bytes);
    return path;
  }

  HttpResponse getAs(const std::string& target, const UserRecord& user,
                     const std::string& address = "10.0.0.1") {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: tracker\r\n\r\n";
    std::optional<BDict> params = parseQuery(request);
    HttpResponse response;
    tracker().serveGet(response, address, requestPath(request), params ? &*params : nullptr, user);
    return response;
  }

  // The request text of a multipart POST of `parts` to `target`.
  static std::string multipartRequest(const std::vector<FormPart>& parts,
                                      const std::string& target = "/upload.html") {
    const std::string boundary = "----ostrelFormBoundary7MA4YWxk";
    std::string body;
    for (const FormPart& part : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
      if (part.fileName) body += "; filename=\"" + *part.fileName + "\"";
      body += "\r\n";
      if (part.fileName) body += "Content-Type: application/x-bittorrent\r\n";
      body += "\r\n" + part.data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return "POST " + target + " HTTP/1.1\r\nHost: tracker\r\nContent-Type: multipart/form-data; " +
           "boundary=" + boundary + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  HttpResponse postAs(const std::vector<FormPart>& parts, const UserRecord& user,
                      const std::string& address = "10.0.0.1") {
    const std::string request = multipartRequest(parts);
    std::optional<BDict> params = parseQuery(request);
    std::optional<BList> list = parseMultipart(request);
    HttpResponse response;
    tracker().servePost(response, address, requestPath(request), params ? &*params : nullptr,
                        list ? &*list : nullptr, user);
    return response;
  }

  void TearDown() override {
    globals().styleSheet.clear();
    globals().charset = "iso-8859-1";
    globals().realm = "VORN";
    TrackerTest::TearDown();
  }
};

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace ostrel::testing
