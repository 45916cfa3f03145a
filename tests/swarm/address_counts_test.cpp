// The address counts against a plain ordered map.
#include "swarm/address_counts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace ostrel::swarm {
namespace {

TEST(AddressCountsTest, AgreesWithAnOrderedMapThroughGrowthAndRemoval) {
  // Few distinct addresses, so that counts rise and fall and probe runs are long; IPv4 texts
  // (the binary table, "0.0.0.0" included) and texts of other forms (the text table).
  std::mt19937 generator(3);
  auto randomAddress = [&generator]() -> std::string {
    const unsigned pick = generator() % 600;
    if (pick < 500) return std::to_string(pick % 4) + ".0." + std::to_string(pick / 4) + ".0";
    if (pick < 550) return "host" + std::to_string(pick) + ".example";
    return "2001:db8::" + std::to_string(pick);
  };
  AddressCounts counts;
  std::map<std::string, int> reference;
  for (int step = 0; step < 40000; ++step) {
    const std::string address = randomAddress();
    if (generator() % 2 == 0 || step < 2000) {
      counts.add(address);
      ++reference[address];
    } else {
      counts.remove(address);
      auto found = reference.find(address);
      if (found != reference.end() && --found->second == 0) reference.erase(found);
    }
    if (step % 500 == 0) {
      ASSERT_EQ(counts.size(), reference.size()) << step;
      for (const auto& [text, count] : reference) ASSERT_EQ(counts.at(text), count) << text;
    }
  }
  EXPECT_EQ(counts.count("9.9.9.9"), 0u);
  EXPECT_EQ(counts.at("not there"), 0);
  for (auto& [text, count] : reference) {
    for (; count > 0; --count) counts.remove(text);
  }
  EXPECT_TRUE(counts.empty());
}

// A slot counts up to 65,534 records; past that the count is kept beside the table. Counts go
// across that line and back, for an address that shares its probe run with others.
TEST(AddressCountsTest, CountsBeyondSixteenBitsGoAndComeBack) {
  AddressCounts counts;
  for (int i = 0; i < 64; ++i) counts.add("10.1.0." + std::to_string(i));
  const std::string busy = "10.1.0.7";
  for (int i = 1; i < 70000; ++i) {
    counts.add(busy);
    if (i >= 65530 && i <= 65540) {
      ASSERT_EQ(counts.at(busy), i + 1);
    }
  }
  EXPECT_EQ(counts.at(busy), 70000);
  for (int i = 0; i < 64; ++i) counts.add("10.2.0." + std::to_string(i));  // the table grows
  EXPECT_EQ(counts.at(busy), 70000);
  for (int i = 70000; i > 1; --i) {
    counts.remove(busy);
    if (i >= 65530 && i <= 65540) {
      ASSERT_EQ(counts.at(busy), i - 1);
    }
  }
  EXPECT_EQ(counts.at(busy), 1);
  EXPECT_EQ(counts.size(), 128u);
  for (int i = 0; i < 64; ++i) {
    counts.remove("10.1.0." + std::to_string(i));
    counts.remove("10.2.0." + std::to_string(i));
  }
  EXPECT_TRUE(counts.empty());
  EXPECT_EQ(counts.at(busy), 0);
}

}  // namespace
}  // namespace ostrel::swarm
