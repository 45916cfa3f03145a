/*
 * Turns a decoded announce record into the request form, giving each text-valued number a slot in
 * the caller's array so that the request can point at it.
 */
#include "cluster/cluster_apply.hpp"

#include <utility>

namespace ostrel {

AnnounceRequest announceRequestOf(const AnnounceRecord& record, std::array<BValue, 4>& texts) {
  AnnounceRequest request;
  request.hasInfoHash = true;
  request.infoHash = record.infoHashBytes();
  request.hasPeerId = true;
  request.peerId = record.peerIdBytes();
  request.clientAddress = record.ip;
  request.event = AnnounceEvent::kNone;
  if (record.hasEvent) {
    // Stands unless a name below matches, so an unknown event text is invalid, while a record
    // without an event stays at kNone.
    request.event = AnnounceEvent::kInvalid;
    for (const AnnounceEvent event :
         {AnnounceEvent::kStarted, AnnounceEvent::kCompleted, AnnounceEvent::kStopped}) {
      if (eventName(event) == record.event) request.event = event;
    }
  }
  const std::pair<const RecordNumber*, AnnounceNumber*> numbers[] = {
      {&record.port, &request.port},
      {&record.uploaded, &request.uploaded},
      {&record.downloaded, &request.downloaded},
      {&record.left, &request.left}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto [from, to] = numbers[i];
    if (!from->present) continue;
    if (!from->isText) {
      *to = AnnounceNumber::wide(from->value);
      continue;
    }
    // Slot i belongs to number i, so a text port uses texts[0].
    texts[i] = BString(from->text);
    *to = AnnounceNumber::of(&texts[i]);
  }
  return request;
}

}  // namespace ostrel
