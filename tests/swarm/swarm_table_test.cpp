// The torrent table's slots and its snapshots taken over several steps while the table changes.
#include "swarm/swarm_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bencode/bcodec.hpp"
#include "swarm/peer_value.hpp"

namespace ostrel::swarm {
namespace {

std::string idOf(int n) {
  std::string id = "-XX1000-" + std::to_string(n);
  id.resize(kPeerIdLength, '.');
  return id;
}

std::string hashOf(int n) {
  std::string hash = "torrent-" + std::to_string(n);
  hash.resize(20, '#');
  return hash;
}

// Every torrent's value, bencoded, by info hash.
std::map<std::string, std::string> contentsOf(const SwarmTable& table) {
  std::map<std::string, std::string> contents;
  table.forEach([&contents](std::string_view infoHash, const Swarm& swarm) {
    contents[std::string(infoHash)] = encode(valueOf(swarm));
  });
  return contents;
}

TEST(SwarmTableTest, ASnapshotOverManyStepsIsTheTableAsItWasWhenItBegan) {
  std::mt19937 generator(11);
  SwarmTable table;
  int nextPeer = 0;
  int nextTorrent = 0;
  const auto addPeer = [&](Swarm& swarm) {
    PeerRecord record;
    const std::string id = idOf(nextPeer++);
    std::copy(id.begin(), id.end(), record.peerId.begin());
    record.port = static_cast<std::uint16_t>(6881 + generator() % 100);
    swarm.add(record, "10.0.0." + std::to_string(generator() % 256));
  };
  for (; nextTorrent < 300; ++nextTorrent) {
    Swarm& swarm = table.ensure(hashOf(nextTorrent));
    for (int p = 0; p < 3; ++p) addPeer(swarm);
  }
  table.find(hashOf(5))->odd()[std::string("odd")].value = BValue(BDict());
  table.find(hashOf(6))->other() = BValue(BInt(7));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::map<std::string, std::string> expected = contentsOf(table);
    std::map<std::string, std::string> handed;
    table.beginCapture([&handed](std::string_view infoHash, const Swarm& swarm) {
      EXPECT_TRUE(handed.emplace(std::string(infoHash), encode(valueOf(swarm))).second)
          << "handed twice";
    });
    // Every kind of change between the steps: records added, changed and removed, odd peers
    // and values set, torrents removed and added (in the slots the removed ones left).
    while (!table.continueCapture(2)) {
      const std::size_t slot = generator() % table.slotCount();
      Swarm* swarm = table.atSlot(slot).swarm;
      if (swarm == nullptr) continue;
      switch (generator() % 7) {
        case 0:
          addPeer(*swarm);
          break;
        case 1:
          if (swarm->flatCount() > 0) swarm->change(0).uploaded += 1000;
          break;
        case 2:
          if (swarm->flatCount() > 0) swarm->remove(swarm->flatCount() - 1);
          break;
        case 3:
          swarm->odd()[idOf(nextPeer++)].value = BValue(BInt(1));
          break;
        case 4:
          // A torrent's value stands for its records: they go first.
          while (swarm->flatCount() > 0) swarm->remove(0);
          swarm->odd().clear();
          swarm->other() = BValue(BInt(2));
          break;
        case 5:
          table.erase(std::string(table.atSlot(slot).infoHash));
          break;
        default:
          addPeer(table.ensure(hashOf(nextTorrent++)));
      }
    }
    EXPECT_FALSE(table.capturing());
    EXPECT_EQ(handed, expected);
    std::size_t flat = 0;
    table.forEach([&flat](std::string_view, const Swarm& swarm) { flat += swarm.flatCount(); });
    EXPECT_EQ(table.flatCount(), flat);
  }
  // Clearing the table hands what a capture has not taken yet.
  const std::map<std::string, std::string> expected = contentsOf(table);
  std::map<std::string, std::string> handed;
  table.beginCapture([&handed](std::string_view infoHash, const Swarm& swarm) {
    handed[std::string(infoHash)] = encode(valueOf(swarm));
  });
  table.continueCapture(1);
  table.clear();
  EXPECT_EQ(handed, expected);
  EXPECT_EQ(table.flatCount(), 0u);
}

// The index by info hash against a plain map: many torrents come and go (so that removals shift
// entries back across runs of probes, and the index grows), with info hashes of the usual 20
// bytes, of other lengths (the empty one too), and 20-byte ones that only differ in one byte
// or consist of zero bytes alone.
TEST(SwarmTableTest, FindsWhatAPlainMapFinds) {
  std::mt19937 generator(5);
  std::vector<std::string> keys;
  for (int n = 0; n < 600; ++n) keys.push_back(hashOf(n));
  for (std::size_t length : {0, 1, 7, 8, 19, 21, 40}) {
    keys.push_back(std::string(length, '\0'));
    keys.push_back(std::string(length, 'h'));
  }
  keys.push_back(std::string(20, '\0'));
  for (int n = 0; n < 20; ++n) {
    std::string key(20, 'k');
    key[static_cast<std::size_t>(n)] = 'K';
    keys.push_back(key);
  }
  SwarmTable table;
  std::map<std::string, Swarm*> reference;
  for (int step = 0; step < 20000; ++step) {
    const std::string& key = keys[generator() % keys.size()];
    // Mostly additions early on, mostly removals later: the table fills and empties twice.
    const bool adding = generator() % 100 < ((step / 5000) % 2 == 0 ? 70 : 30);
    if (adding) {
      Swarm& swarm = table.ensure(key);
      auto [place, added] = reference.emplace(key, &swarm);
      ASSERT_EQ(place->second, &swarm) << "a second swarm for one torrent";
      ASSERT_EQ(table.atSlot(swarm.link().slot).infoHash, key);
    } else {
      ASSERT_EQ(table.erase(key), reference.erase(key) == 1);
    }
    ASSERT_EQ(table.size(), reference.size());
    if (step % 97 == 0) {
      for (const std::string& probe : keys) {
        auto found = reference.find(probe);
        ASSERT_EQ(table.find(probe), found == reference.end() ? nullptr : found->second)
            << "step " << step;
      }
    }
  }
  std::map<std::string, Swarm*> walked;
  table.forEach([&walked](std::string_view infoHash, Swarm& swarm) {
    walked.emplace(std::string(infoHash), &swarm);
  });
  EXPECT_EQ(walked, reference);
  // Every torrent gone (their blocks freed), then slots taken again.
  for (const auto& [key, swarm] : reference) ASSERT_TRUE(table.erase(key));
  EXPECT_TRUE(table.isEmpty());
  for (int n = 0; n < 300; ++n) table.ensure(hashOf(n));
  for (int n = 0; n < 300; ++n) {
    const Swarm* swarm = table.find(hashOf(n));
    ASSERT_NE(swarm, nullptr);
    EXPECT_EQ(table.atSlot(swarm->link().slot).infoHash, hashOf(n));
  }
  table.clear();
  for (const std::string& probe : keys) EXPECT_EQ(table.find(probe), nullptr);
  EXPECT_FALSE(table.erase(keys[0]));
}

TEST(SwarmTableTest, SlotsOfRemovedTorrentsGoToLaterOnes) {
  SwarmTable table;
  table.ensure(hashOf(1));
  table.ensure(hashOf(2));
  table.ensure(hashOf(3));
  ASSERT_TRUE(table.erase(hashOf(2)));
  EXPECT_EQ(table.atSlot(1).swarm, nullptr);
  Swarm& added = table.ensure(hashOf(4));
  ASSERT_EQ(table.slotCount(), 3u);
  EXPECT_EQ(table.atSlot(1).swarm, &added);
  EXPECT_EQ(table.atSlot(1).infoHash, hashOf(4));
}

}  // namespace
}  // namespace ostrel::swarm
