/*
 * Pins down the direction of permute_in_place: slot k must end up holding what was at source[k]. A
 * source list that is not a permutation must throw and leave the array as it was.
 */
#include "pilvar/util/permute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

namespace pilvar {
namespace {

// Every permutation of a small array, and a large random one, against a copied reordering.
TEST(PermuteInPlace, MatchesACopiedReordering) {
  std::vector<std::uint32_t> source(5);
  std::iota(source.begin(), source.end(), 0U);
  // next_permutation returns false after the last order, so starting from the sorted one covers
  // all 120, and testing at the bottom includes the identity.
  do {
    std::vector<std::string> items = {"a", "b", "c", "d", "e"};
    std::vector<std::string> expected;
    for (std::uint32_t s : source) expected.push_back(items[s]);
    permute_in_place(items, source);
    EXPECT_EQ(items, expected);
  } while (std::next_permutation(source.begin(), source.end()));

  std::vector<std::uint32_t> big(10000);
  std::iota(big.begin(), big.end(), 0U);
  std::shuffle(big.begin(), big.end(), std::mt19937(7));
  std::vector<std::string> items(big.size());
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = "item " + std::to_string(i);
  permute_in_place(items, big);
  for (std::size_t k = 0; k < big.size(); ++k) ASSERT_EQ(items[k], "item " + std::to_string(big[k]));
}

TEST(PermuteInPlace, RefusesWhatIsNotAPermutationAndLeavesTheArray) {
  // For three items: too short, 0 repeated with 2 missing, index 3 out of range, and one index
  // throughout.
  const std::vector<std::vector<std::uint32_t>> bad = {{0, 1}, {0, 0, 1}, {0, 1, 3}, {2, 2, 2}};
  for (const auto& source : bad) {
    std::vector<int> items = {10, 20, 30};
    EXPECT_THROW(permute_in_place(items, source), std::invalid_argument);
    EXPECT_EQ(items, (std::vector<int>{10, 20, 30}));
  }
  std::vector<int> none;
  permute_in_place(none, {});
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace pilvar
