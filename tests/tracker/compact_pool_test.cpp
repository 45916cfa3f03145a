#include "tracker/compact_pool.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace ostrel {
namespace {

TEST(CompactTorrentsTest, AgreesWithAnOrderedMapThroughGrowthAndRemoval) {
  // Digests, short texts and texts too long for a slot, added, found and removed in a random
  // order: removal moves later torrents of a probe run back, and none may get lost.
  std::mt19937 generator(11);
  auto randomKey = [&generator] {
    switch (generator() % 3) {
      case 0: {
        std::string key(20, '\0');
        for (char& c : key) c = static_cast<char>(generator() % 4);  // few bytes: many alike
        return key;
      }
      case 1:
        return std::to_string(generator() % 500);
      default:
        return std::string(21 + generator() % 20, 'x') + std::to_string(generator() % 200);
    }
  };
  // The table as the compact side uses it, with a payload that tells a fresh entry.
  struct Payload {
    std::size_t step = BDict::kNoHint;
  };
  InfoHashTable<Payload> torrents;
  std::map<std::string, std::size_t> reference;
  for (std::size_t step = 0; step < 30000; ++step) {
    const std::string key = randomKey();
    const unsigned action = generator() % 10;
    if (action < 5) {
      Payload& torrent = torrents.ensure(key);
      if (reference.count(key) == 0) {
        EXPECT_EQ(torrent.step, BDict::kNoHint);
        torrent.step = step;
        reference[key] = step;
      }
    } else if (action < 8) {
      torrents.erase(key);
      reference.erase(key);
    } else {
      const Payload* found = torrents.find(key);
      auto expected = reference.find(key);
      ASSERT_EQ(found != nullptr, expected != reference.end()) << step;
      if (found != nullptr) {
        ASSERT_EQ(found->step, expected->second);
      }
    }
  }
  ASSERT_EQ(torrents.size(), reference.size());
  for (const auto& [key, hint] : reference) {
    const Payload* found = torrents.find(key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->step, hint);
  }
  torrents.eraseIf([](std::string_view key) { return key.size() > 20; });
  for (const auto& [key, hint] : reference) {
    EXPECT_EQ(torrents.find(key) != nullptr, key.size() <= 20) << key;
  }
}

}  // namespace
}  // namespace ostrel
