// The encoding of a large dictionary as it was at one moment, taken over several updates (the
// client table of a save). Entries are encoded in key order from a cursor; an entry about to
// change, be added or be removed ahead of the cursor is noted first (noteChange), as it still
// is, so that the text holds the dictionary as it was when the capture began. The dictionary
// must outlive the capture and change only after noteChange for the key.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bencode/bvalue.hpp"

namespace ostrel {

class DictCapture {
 public:
  explicit DictCapture(const BDict& dict);

  // Before the entry under `key` changes, is added or is removed.
  void noteChange(std::string_view key);
  // Encodes up to `entries` more entries; true when the text is complete.
  bool advance(std::size_t entries);
  bool complete() const { return complete_; }
  // The text of the dictionary, exactly what encode() gave at the beginning; once complete.
  std::string take() { return std::move(out_); }

 private:
  // Appends the entry at `index` of the live dictionary, or its noted form.
  void appendEntry(std::string_view key, const BValue& value);
  // Appends the noted entries with keys before `key` (all of them when `key` is null).
  void appendNotedBefore(const std::string_view* key);

  const BDict* dict_;
  std::string out_;
  // The last key written; the live entries after it are still to come.
  std::string cursor_;
  bool started_ = false;
  bool complete_ = false;
  // Noted entries not yet written: key -> its encoding at the beginning (key and value), or
  // none when the key was absent then.
  std::map<std::string, std::optional<std::string>, std::less<>> noted_;
};

}  // namespace ostrel
