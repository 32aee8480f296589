/*
 * Runs the hasher on small temporary files: chunks announced out of order, an empty file, a file
 * shorter than its plan, a missing file, and a hasher destroyed while its worker still waits.
 */
#include "app/manifest/prefix_hasher.hpp"

#include <gtest/gtest.h>

#include <random>

#include "helpers/hash.hpp"
#include "testing/temp_dir.hpp"

using trel::app::manifest::PrefixHasher;
using trel::ranger::ChunkPlan;

TEST(PrefixHasher, ChunksReadyInAnyOrderGiveTheFilesHash) {
  trel::testing::TempDir dir;
  std::string data(3 * 1000 + 17, '\0');
  std::mt19937 rng(3);
  for (auto& c : data) c = static_cast<char>(rng());
  std::string path = dir.WriteFile("asset", data);
  auto chunks = ChunkPlan(static_cast<int64_t>(data.size()), 1000);
  PrefixHasher hasher(path, chunks);
  // The last chunk is announced first, so the worker has to wait for index 0 and then pass over
  // flags already set.
  for (int i : {3, 1, 0, 2}) hasher.Ready(i);
  auto got = hasher.Finish();
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, trel::helpers::HashFile(path).value());

  PrefixHasher empty(dir.WriteFile("empty", ""), {});
  EXPECT_EQ(empty.Finish().value_or(""), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
}

TEST(PrefixHasher, ReadFailuresAndAbandonedWork) {
  trel::testing::TempDir dir;
  // The plan covers 10 bytes but the file has 3: the next read returns 0, which run() reports as
  // an error.
  PrefixHasher shortFile(dir.WriteFile("short", "abc"), ChunkPlan(10, 5));
  shortFile.Ready(0);
  shortFile.Ready(1);
  auto got = shortFile.Finish();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What().rfind("failed to calculate hash: failed to copy file: ", 0), 0u)
      << got.error().What();

  PrefixHasher missing(dir.Path("absent"), ChunkPlan(10, 5));
  ASSERT_FALSE(missing.Finish());
  {
    PrefixHasher waiting(dir.WriteFile("f", "0123456789"), ChunkPlan(10, 5));
  }  // ends without its chunks
}
