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

}  // namespace
}  // namespace ostrel::swarm
