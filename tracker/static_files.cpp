// Files served under "/files/", their content types, and "/robots.txt".
#include <array>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "tracker/tracker.hpp"
#include "util/file_util.hpp"
#include "util/text_codec.hpp"

namespace ostrel {

namespace {

struct MimeType {
  std::string_view extension;  // with its dot, compared exactly
  const char* contentType;
};

constexpr std::array<MimeType, 24> kMimeTypes = {{
    {".hqx", "application/mac-binhex40"},
    {".exe", "application/octet-stream"},
    {".pdf", "application/pdf"},
    {".gtar", "application/x-gtar"},
    {".gz", "application/x-gzip"},
    {".js", "application/x-javascript"},
    {".swf", "application/x-shockwave-flash"},
    {".sit", "application/x-stuffit"},
    {".tar", "application/x-tar"},
    {".zip", "application/zip"},
    {".bmp", "image/bmp"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpe", "image/jpeg"},
    {".png", "image/png"},
    {".tiff", "image/tiff"},
    {".tif", "image/tiff"},
    {".css", "text/css"},
    {".html", "text/html"},
    {".htm", "text/html"},
    {".txt", "text/plain"},
    {".rtf", "text/rtf"},
    {".xml", "text/xml"},
}};

// A name that could lead out of the file directory.
bool leavesDirectory(std::string_view name) {
  return name.find("../") != std::string_view::npos ||
         name.find("..\\") != std::string_view::npos ||
         (!name.empty() && (name.front() == '/' || name.front() == '\\')) ||
         name.find(':') != std::string_view::npos;
}

}  // namespace

const char* contentTypeOf(std::string_view extension) {
  for (const MimeType& type : kMimeTypes) {
    if (type.extension == extension) return type.contentType;
  }
  return nullptr;
}

// True when `path`, with its links resolved, lies inside `directory` (which ends in a separator).
bool staysInside(const std::string& directory, const std::string& path) {
  std::string root;
  std::string target;
  if (!platform::resolvePath(directory, root) || !platform::resolvePath(path, target)) return true;
  if (target == root) return true;  // the directory itself, which is no file to serve
  if (root.empty() || root.back() != platform::kPathSeparator) root += platform::kPathSeparator;
  return target.compare(0, root.size(), root) == 0;
}

void Tracker::serveFile(HttpResponse& response, std::string_view encodedName) {
  const std::string name = urlDecode(encodedName);
  // A NUL would cut the name short for the system; a link may point out of the directory.
  if (settings_.fileDir.empty() || leavesDirectory(name) || name.find('\0') != std::string::npos ||
      !staysInside(settings_.fileDir, settings_.fileDir + name)) {
    response.status = "403 Forbidden";
    return;
  }
  const std::size_t dot = name.rfind('.');
  const std::string_view extension =
      dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
  const std::string path = settings_.fileDir + name;
  // The kind is asked first, so that a device name or a directory is never opened.
  if (!platform::isRegularFile(path) || !fileExists(path)) {
    response.status = "404 Not Found";
    return;
  }
  response.status = "200 OK";
  if (const char* type = extension.empty() ? nullptr : contentTypeOf(extension)) {
    response.headers.setItem("Content-Type", type);
  }
  const std::int64_t expires = platform::nowSeconds() + std::int64_t{settings_.fileExpires} * 60;
  response.headers.setItem("Expires", platform::asctimeText(platform::utcTime(expires)) + " GMT");
  response.body = readFile(path);
}

void Tracker::serveRobots(HttpResponse& response) {
  if (settings_.blockSearchRobots != 1) {
    response.status = "404 Not Found";
    return;
  }
  response.status = "200 OK";
  response.headers.setItem("Content-type", "text/plain");
  response.body = "User-agent: * \nDisallow: / \n";
}

}  // namespace ostrel
