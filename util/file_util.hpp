// Whole-file reading, writing, deleting and archiving, in byte mode. Every failure is logged.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The bytes of the file; empty (logged) when it cannot be read.
std::string readFile(const std::string& path);

// Replaces the file with `bytes` atomically: when the write fails the previous file stays
// whole. False (logged) on failure.
bool writeFile(const std::string& path, std::string_view bytes);

// Deletes the file, logging the outcome either way. False when it could not be deleted.
bool deleteFile(const std::string& path);

// Moves `source` to `target` when no file exists at `target`. An existing target, an
// unreadable source or a failed write change nothing; the source is deleted only once the
// target is written. False when the target was not written.
bool archiveFile(const std::string& source, const std::string& target);

// Creates `directory` and the directories above it when missing. False (logged, with the
// system's reason) when it is not a directory afterwards.
bool ensureDirectory(const std::string& directory);

// True when the file can be opened for reading.
bool fileExists(const std::string& path);

}  // namespace ostrel
