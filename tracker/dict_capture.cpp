#include "tracker/dict_capture.hpp"

#include "bencode/bcodec.hpp"

namespace ostrel {

namespace {

// Bytes of text reserved per entry (a client entry with a host name takes about 80).
constexpr std::size_t kReservedPerEntry = 128;

void appendKey(std::string& out, std::string_view key) {
  out += std::to_string(key.size());
  out.push_back(':');
  out.append(key);
}

}  // namespace

DictCapture::DictCapture(const BDict& dict) : dict_(&dict) {
  // Room for the whole text at once: growing a text of tens of megabytes copies it, and the
  // copy's pages are touched in one slice. Pages reserved and never written take no memory.
  out_.reserve(dict.size() * kReservedPerEntry + 2);
  out_.push_back('d');
}

void DictCapture::noteChange(std::string_view key) {
  if (complete_ || (started_ && key <= std::string_view(cursor_))) return;
  if (noted_.find(key) != noted_.end()) return;
  std::optional<std::string> entry;
  if (const BValue* value = dict_->getItem(key); value != nullptr && !value->isNone()) {
    entry.emplace();
    appendKey(*entry, key);
    encodeTo(*value, *entry);
  }
  noted_.emplace(std::string(key), std::move(entry));
}

void DictCapture::appendEntry(std::string_view key, const BValue& value) {
  if (auto found = noted_.find(key); found != noted_.end()) {
    if (found->second) out_ += *found->second;
    noted_.erase(found);
    return;
  }
  if (value.isNone()) return;  // as a copy leaves it out
  appendKey(out_, key);
  encodeTo(value, out_);
}

void DictCapture::appendNotedBefore(const std::string_view* key) {
  while (!noted_.empty() && (key == nullptr || std::string_view(noted_.begin()->first) < *key)) {
    if (noted_.begin()->second) out_ += *noted_.begin()->second;
    noted_.erase(noted_.begin());
  }
}

bool DictCapture::advance(std::size_t entries) {
  if (complete_) return true;
  std::size_t index = started_ ? dict_->indexAfter(cursor_) : 0;
  started_ = true;
  for (std::size_t taken = 0; taken < entries && index < dict_->size(); ++taken, ++index) {
    const std::string_view key = dict_->keyAt(index);
    appendNotedBefore(&key);
    appendEntry(key, dict_->valueAt(index));
    cursor_.assign(key);
  }
  if (index < dict_->size()) return false;
  // Entries removed after the beginning, at the end of the key order.
  appendNotedBefore(nullptr);
  out_.push_back('e');
  complete_ = true;
  return true;
}

}  // namespace ostrel
