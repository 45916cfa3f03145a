/*
 * Wraps the platform's file calls and turns their failures into a log line and a false or empty
 * result; fileExists alone logs nothing. Archiving is built from the same read, write and delete
 * steps, so those steps log for it.
 */
#include "util/file_util.hpp"

#include "core/log.hpp"
#include "platform/file_system.hpp"

namespace ostrel {
namespace {

bool readInto(const std::string& path, std::string& bytes) {
  if (platform::readWholeFile(path, bytes)) return true;
  logMessage("error reading file - unable to open %s for reading\n", path.c_str());
  // Drops whatever a failed read may have left, so callers never get part of a file.
  bytes.clear();
  return false;
}

}  // namespace

std::string readFile(const std::string& path) {
  std::string bytes;
  // The result is ignored: an unreadable file and an empty one both return an empty string.
  readInto(path, bytes);
  return bytes;
}

bool writeFile(const std::string& path, std::string_view bytes) {
  if (platform::replaceFileContents(path, bytes)) return true;
  logMessage("error saving file - unable to open %s for writing\n", path.c_str());
  return false;
}

bool deleteFile(const std::string& path) {
  if (platform::removeFile(path)) {
    logMessage("deleted \"%s\"\n", path.c_str());
    return true;
  }
  logMessage("error deleting \"%s\"\n", path.c_str());
  return false;
}

bool archiveFile(const std::string& source, const std::string& target) {
  if (platform::fileReadable(target)) {
    logMessage("error archiving \"%s\"\n", target.c_str());
    return false;
  }
  // A source that cannot be read is left alone: archiving it would leave an empty target and
  // delete the only copy.
  std::string bytes;
  // readInto rather than readFile, because its result tells an empty source, which is archived,
  // from an unreadable one.
  if (!readInto(source, bytes)) return false;
  if (!writeFile(target, bytes)) return false;
  // Must come after the write. A failed delete still returns true, with the bytes in both places.
  deleteFile(source);
  return true;
}

bool ensureDirectory(const std::string& directory) {
  if (platform::createDirectories(directory)) return true;
  logMessage("error creating directory - unable to create %s (%s)\n", directory.c_str(),
             systemErrorText().c_str());
  return false;
}

bool fileExists(const std::string& path) {
  return platform::fileReadable(path);
}

}  // namespace ostrel
