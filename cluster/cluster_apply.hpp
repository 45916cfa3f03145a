// How a record of another instance reaches the tracker: as the request applyRemoteAnnounce
// reads, made from the record's fixed fields, so that applying it builds no dictionary.
#pragma once

#include <array>

#include "bencode/bvalue.hpp"
#include "cluster/cluster_record.hpp"
#include "tracker/announce_request.hpp"

namespace ostrel {

// The request of `record`, by the rules applyRemoteAnnounce reads the record's dictionary
// (toAnnounce) with: an event other than started, completed and stopped is invalid, a number
// that is a text stays that text. Its texts are views into `record` and `texts` (which holds
// the numbers that are texts), so both must outlive it.
AnnounceRequest announceRequestOf(const AnnounceRecord& record, std::array<BValue, 4>& texts);

}  // namespace ostrel
