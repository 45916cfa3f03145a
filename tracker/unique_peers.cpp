// The unique-peer table: how many peer records carry each client address.
#include <algorithm>
#include <chrono>
#include <vector>

#include "bencode/bcodec.hpp"
#include "core/log.hpp"
#include "platform/file_system.hpp"
#include "tracker/peer_snapshot.hpp"
#include "tracker/tracker.hpp"
#include "tracker/unique_rebuild.hpp"

namespace ostrel {

namespace {

// Gives the number of records counted.
std::size_t countAddresses(const PeerTableSnapshot& snapshot, UniquePeers& counts) {
  std::size_t records = 0;
  for (const PeerTableSnapshot::Torrent& torrent : snapshot.torrents) {
    if (torrent.records == nullptr) continue;
    swarm::AddressText buffer;
    records += torrent.records->records.size();
    for (const swarm::PeerRecord& record : torrent.records->records) {
      // IPv4 records are counted from the stored address, which spares turning each one into text;
      // the others go through `buffer`.
      if (record.family == swarm::AddressFamily::kIpv4) {
        counts.addIpv4(record.address);
      } else {
        counts.add(swarm::addressOf(*torrent.records, record, buffer));
      }
    }
    for (const auto& [peerId, value] : torrent.odd) {
      const BDict* record = value.asDict();
      const BValue* ip = record == nullptr ? nullptr : record->getItem("ip");
      if (ip == nullptr) continue;
      // Counted only once an address is found, so `records` equals the number of adds; it later
      // goes into activeClients.
      ++records;
      if (ip->isString()) {
        counts.add(ip->bytes());
      } else {
        counts.add(ip->toString());
      }
    }
  }
  return records;
}

}  // namespace

// Called once per peer record, so the same address may come many times. While a rebuild is under
// way the add goes to the live table and also to the change list that collectUniqueRebuild
// replays.
void Tracker::addUniquePeer(std::string_view address) {
  uniquePeers_.add(address);
  if (uniqueRebuild_) uniqueRebuild_->changes.emplace_back(address, true);
  // An entry past the cursor will have its Count overwritten from `counts`, so the add must go in
  // there too. One at or before the cursor is already set, and noteClient alone raises it. With
  // the cursor at "m", "p" is added here and "c" is not.
  if (clientRecount_ && (!clientRecount_->started || address > clientRecount_->cursor)) {
    clientRecount_->counts.add(address);
  }
  if (clients_) noteClient(address);
}

// Leaves the client table alone: a client's Count falls only when a recount sets it.
void Tracker::removeUniquePeer(std::string_view address) {
  uniquePeers_.remove(address);
  if (uniqueRebuild_) uniqueRebuild_->changes.emplace_back(address, false);
}

// Moves a recount along from wherever it stands: capture, counting thread, client slices, file
// text. With `wait` it finishes these before returning, though the clients file may still be being
// written; otherwise it takes what is ready and works within a budget.
void Tracker::collectUniqueRebuild(bool wait) {
  if (clientsWriter_.running() && clientsWriterDone_->load()) clientsWriter_.join();
  if (wait && capturePending(CaptureUse::kUniqueRecount)) continueCapture(0);
  if (uniqueRebuild_ && (wait || uniqueRebuild_->done.load())) {
    uniqueRebuild_->thread.join();
    UniquePeers& result = uniqueRebuild_->result;
    std::unique_ptr<ClientRecount> clients;
    if (uniqueRebuild_->forClients && clients_) {
      clients = std::make_unique<ClientRecount>();
      clients->counts = std::move(uniqueRebuild_->clientCounts);
      // Added, not assigned: noteClient has gone on counting arrivals since recountUniquePeers
      // zeroed the counter.
      counters_.activeClients += static_cast<std::uint32_t>(uniqueRebuild_->records);
    }
    // An address with 2 records at the snapshot, then one added and one removed, ends at 2 in
    // `result` but at 3 in the client counts, which take the adds alone.
    for (const auto& [address, added] : uniqueRebuild_->changes) {
      if (added) {
        result.add(address);
        if (clients) clients->counts.add(address);
      } else {
        result.remove(address);
      }
    }
    uniquePeers_ = std::move(result);
    uniqueRebuild_.reset();
    clientRecount_ = std::move(clients);
    logDebug("tracker - %d unique peers added\n", static_cast<int>(uniquePeers_.size()));
  }
  if (clientRecount_ || clientsText_) {
    if (!continueClientRecount(wait ? 0 : stepBudget())) return;
  }
  // recountUniquePeers calls this method with `wait` set and clears the wanted flag only
  // afterwards, so without the `!wait` test the two would call each other without end.
  if (uniqueRecountWanted_ && !wait && !recountingUniquePeers()) recountUniquePeers();
}

// Gives true when nothing is left to do, false when the budget ran out or the previous writer is
// still busy. A budget of 0 means no limit. Time is looked at only after a slice, so a small
// budget still makes progress.
bool Tracker::continueClientRecount(std::int64_t budgetMicroseconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(budgetMicroseconds);
  const auto inTime = [&] {
    return budgetMicroseconds == 0 || std::chrono::steady_clock::now() < deadline;
  };
  while (clientRecount_) {
    ClientRecount& recount = *clientRecount_;
    // Found again from the key on each pass, as clients added between calls shift the indexes.
    std::size_t index = recount.started ? clients_->indexAfter(recount.cursor) : 0;
    recount.started = true;
    for (std::size_t taken = 0; taken < kClientsPerLook && index < clients_->size();
         ++taken, ++index) {
      const std::string_view address = clients_->keyAt(index);
      BDict* client = clients_->valueAt(index).asDict();
      recount.cursor.assign(address);
      if (client == nullptr) continue;
      const std::int32_t count = recount.counts.at(address);
      clientChanging(address);
      client->setItem("Count", BInt(count));
      if (count <= 0) continue;
      ++recount.reached;
      const BValue* host = client->getItem("Host");
      if (settings_.resolveHostnames &&
          (host == nullptr || (host->isString() && host->bytes() == kHostResolving))) {
        hostLookup_.queue(address, *client);
      }
    }
    if (index < clients_->size()) {
      if (!inTime()) return false;
      continue;
    }
    // With 5 addresses in `counts` and 4 reached, one has no usable entry in the table. This is
    // read before the reset, which destroys what `recount` refers to.
    const bool missing = recount.reached < recount.counts.size();
    clientRecount_.reset();
    if (missing) {
      // Addresses the table does not hold yet (a peer table restored beside an older clients
      // file): the table gains them as the recount on this thread notes every record.
      logDebug("tracker - client table lacks counted addresses: counting on this thread\n");
      recountOnThisThread();
      return true;
    }
    if (!settings_.clientsFile.empty()) clientsText_ = std::make_unique<DictCapture>(*clients_);
  }
  if (clientsText_) {
    while (!clientsText_->advance(kClientsPerLook)) {
      if (!inTime()) return false;
    }
    // The writer before may still be writing (and syncing tens of megabytes): the text waits
    // for it here rather than the main thread in a join.
    if (budgetMicroseconds != 0 && clientsWriter_.running() && !clientsWriterDone_->load()) {
      return false;
    }
    writeClientsInBackground(clientsText_->take());
    clientsText_.reset();
  }
  return true;
}

// Writes are chained: `body` waits for the flag of the write before it, so the files land in
// order. clientsWritten_ must already hold a flag when this is called.
void Tracker::writeClientsInBackground(std::string text) {
  joinClientsWriter();
  auto before = std::move(clientsWritten_);
  auto written = std::make_shared<std::atomic<bool>>(false);
  clientsWritten_ = written;
  clientsWriterDone_ = written;
  // Shared so that each copy of `body` reaches the same string: the direct call below still finds
  // the text when the thread does not start.
  auto holder = std::make_shared<std::string>(std::move(text));
  auto body = [holder, before, written, path = settings_.clientsFile] {
    while (!before->load()) platform::sleepMilliseconds(1);
    std::string text = std::move(*holder);
    if (!platform::replaceFileContents(path, text)) {
      logMessage("tracker error - unable to open %s for writing\n", path.c_str());
    }
    // Freed before the flag is set, so a join made on seeing the flag does not wait for it. The
    // flag is set after a failed write too, or the next writer would wait forever.
    text = std::string();
    written->store(true);
  };
  if (!clientsWriter_.start(inBackground(body))) {
    logMessage("tracker error - unable to start the clients file's writer: writing on this one\n");
    body();
  }
}

void Tracker::joinClientsWriter() {
  if (clientsWriter_.running()) clientsWriter_.join();
}

// False leaves the counting to the caller. True means only that the recount is queued; its result
// arrives through collectUniqueRebuild.
bool Tracker::queueUniqueRecount() {
  // A large client table is recounted this way even when the peer table is small: setting
  // every count and writing its file take as long as a walk of the peers.
  if (swarms_.flatCount() < kBackgroundRecords &&
      (!clients_ || clients_->size() < kBackgroundRecords)) {
    return false;
  }
  logDebug("tracker - adding unique peers in %d torrents\n", static_cast<int>(swarms_.size()));
  // The changes are noted from the moment the snapshot begins.
  queueCapture(CaptureUse::kUniqueRecount, [this]() -> CaptureReady {
    uniqueRebuild_ = std::make_unique<UniqueRebuild>();
    uniqueRebuild_->forClients = clients_.has_value();
    return [this](PeerTableSnapshot& snapshot) {
      // A plain pointer, so uniqueRebuild_ must stay in place until the thread is joined.
      // Meanwhile the main thread appends to `changes` and leaves `result` to the counting thread.
      UniqueRebuild* job = uniqueRebuild_.get();
      job->snapshot = std::move(snapshot);
      const auto count = [job] {
        job->records = countAddresses(job->snapshot, job->result);
        if (job->forClients) job->clientCounts = job->result;
      };
      if (!job->thread.start([job, count] {
            platform::lowerThisThreadsPriority();  // on the counting thread alone
            count();
            releaseSnapshot(job->snapshot);
            job->done.store(true);
          })) {
        logMessage("tracker error - unable to start the counting thread: counting on this one\n");
        count();
        job->snapshot = PeerTableSnapshot();
        job->done.store(true);
      }
    };
  });
  return true;
}

void Tracker::countUniquePeers() {
  recountUniquePeers();
  continueCapture(kStepBudgetMicroseconds);
}

void Tracker::recountUniquePeers() {
  // An earlier recount is finished first because collecting it adds to activeClients; zeroing
  // before that would leave its records in the new total.
  collectUniqueRebuild(true);
  uniqueRecountWanted_ = false;
  counters_.activeClients = 0;
  if (queueUniqueRecount()) return;
  recountOnThisThread();
}

void Tracker::recountOnThisThread() {
  // Zeroed here as well, since continueClientRecount also comes here, with the rebuild's records
  // already added.
  counters_.activeClients = 0;
  uniquePeers_.clear();
  if (clients_) {
    // Has to precede the loop, which changes entries without calling clientChanging.
    finishClientCapture();
    for (std::size_t i = 0; i < clients_->size(); ++i) {
      // Entries are kept and only their Count restarts: a client with 3 records climbs from 0 to 3
      // through noteClient, one with none stays at 0.
      if (BDict* client = clients_->valueAt(i).asDict()) client->setItem("Count", BInt(0));
    }
  }
  const auto& torrents = swarms_.sorted();
  logDebug("tracker - adding unique peers in %d torrents\n", static_cast<int>(torrents.size()));
  swarm::AddressText buffer;
  for (std::size_t t = 0; t < torrents.size(); ++t) {
    const swarm::Swarm& torrent = *torrents[t].swarm;
    if (!torrent.other().isNone()) continue;
    logDebug("tracker - torrent %d - %d peers\n", static_cast<int>(t),
             static_cast<int>(torrent.size()));
    for (std::size_t p = 0; p < torrent.flatCount(); ++p) {
      addUniquePeer(torrent.addressOf(torrent.record(p), buffer));
    }
    for (const auto& entry : torrent.odd()) {
      const BDict* record = entry.second.value.asDict();
      const BValue* ip = record == nullptr ? nullptr : record->getItem("ip");
      if (ip == nullptr) continue;
      if (ip->isString()) {
        addUniquePeer(ip->bytes());
      } else {
        addUniquePeer(ip->toString());
      }
    }
  }
  logDebug("tracker - %d unique peers added\n", static_cast<int>(uniquePeers_.size()));
  if (clients_ && !settings_.clientsFile.empty()) {
    joinClientsWriter();  // the files are written in order
    encodeToFile(*clients_, settings_.clientsFile);
  }
}

// activeClients counts records, not distinct addresses: two peers behind one address add 2.
void Tracker::noteClient(std::string_view address) {
  ++counters_.activeClients;
  clientChanging(address);
  if (BDict* entry = clients_->getDict(address)) {
    const BValue* host = entry->getItem("Host");
    // A lookup still pending is asked for again each time the address is counted.
    if (settings_.resolveHostnames &&
        (host == nullptr || (host->isString() && host->bytes() == kHostResolving))) {
      hostLookup_.queue(address, *entry);
    }
    // A count of either width goes up: the clients file gives 64-bit ones, a rebuild 32-bit ones.
    if (BValue* count = entry->getItem("Count")) {
      if (BInt* narrow = count->asInt()) {
        narrow->setValue(narrow->getValue() + 1);
      } else if (BLong* wide = count->asLong()) {
        wide->setValue(wide->getValue() + 1);
      }
    }
    return;
  }
  // First record seen for this address, so Count starts at 1 rather than 0.
  BDict entry;
  if (settings_.resolveHostnames) hostLookup_.queue(address, entry);
  entry.setItem("Count", BInt(1));
  entry.setItem("Up", BInt(0));
  entry.setItem("Down", BInt(0));
  entry.setItem("Ratio", BInt(0));
  clients_->setItem(address, std::move(entry));
}

}  // namespace ostrel
