#include "pilvar/database/repositories/signature_map.h"

#include <gtest/gtest.h>

#include <string>

namespace pilvar::db {
namespace {

TEST(SignatureMapTest, FindsEveryEntryAcrossGrowthAndBlocks) {
  SignatureMap m;
  EXPECT_EQ(m.find("x"), nullptr);  // empty map
  const int n = 200000;            // several rehashes and character blocks
  for (int i = 0; i < n; ++i) {
    m.insert("folder " + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".jpg",
             {i, i % 3 ? std::optional<double>(i + 0.5) : std::nullopt, 10 * i});
  }
  ASSERT_EQ(m.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; i += 7) {
    const auto* s = m.find("folder " + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".jpg");
    ASSERT_NE(s, nullptr) << i;
    EXPECT_EQ(*s, (FileSignature{i, i % 3 ? std::optional<double>(i + 0.5) : std::nullopt, 10 * i}));
  }
  EXPECT_EQ(m.find("folder 0/file_0.jp"), nullptr);  // a prefix of a key is not the key
  EXPECT_EQ(m.find("folder 1/file_0.jpg"), nullptr);
  std::size_t visited = 0;
  m.for_each([&](std::string_view, const FileSignature&) { ++visited; });
  EXPECT_EQ(visited, m.size());
}

TEST(SignatureMapTest, ReplacesExistingKeyAndKeepsOddKeys) {
  SignatureMap m;
  m.reserve(4);
  const std::string long_path(600000, 'p');  // larger than a quarter block: own block
  m.insert("a", {1, 1.0, 1});
  m.insert(long_path, {2, std::nullopt, 2});
  m.insert("", {3, 3.0, 3});
  m.insert("b", {4, 4.0, 4});  // keeps filling the shared block after the long one
  m.insert("a", {5, 5.0, 5});
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.find("a")->id, 5);
  EXPECT_EQ(m.find(long_path)->id, 2);
  EXPECT_EQ(m.find("")->id, 3);
  EXPECT_EQ(m.find("b")->id, 4);
  EXPECT_GE(m.memory_bytes(), long_path.size());
}

}  // namespace
}  // namespace pilvar::db
