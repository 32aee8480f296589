// Crash safety of the link downloads: `download` and `tl_operator` are killed with SIGKILL at
// random moments; after every kill each recorded chunk must hold its bytes, and after the final
// run every file must match. Two links: three large files (TREL_LINK_CRASH_MIB sets their total,
// 256 MiB by default), and many small ones, whose records are written many to a commit.
#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>

#include "helpers/hash.hpp"
#include "kv/database.hpp"
#include "link_fixture.hpp"

namespace trel::e2e {
namespace {

constexpr int kKills = 10;

int64_t linkMiB() {
  const char* v = std::getenv("TREL_LINK_CRASH_MIB");
  return v ? std::max<int64_t>(4, std::atoll(v)) : 256;
}

// Bytes [from, to] of both files are equal.
bool sameRange(const std::string& a, const std::string& b, int64_t from, int64_t to) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  fa.seekg(from);
  fb.seekg(from);
  std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
  for (int64_t left = to - from + 1; left > 0;) {
    const auto n = static_cast<std::streamsize>(std::min<int64_t>(left, 1 << 20));
    if (!fa.read(ba.data(), n) || !fb.read(bb.data(), n)) return false;
    if (ba.compare(0, n, bb, 0, n) != 0) return false;
    left -= n;
  }
  return true;
}

std::pair<int64_t, int64_t> parseRange(std::string_view header) {
  header.remove_prefix(std::string_view("bytes=").size());
  const size_t dash = header.find('-');
  return {std::stoll(std::string(header.substr(0, dash))),
          std::stoll(std::string(header.substr(dash + 1)))};
}

// The files of a link (a few large ones, or many small ones) and the latest moment of a kill; 0:
// nine tenths of the time a whole run takes, measured first (a run of many small files spends
// much of its time setting up, and ends soon after).
struct Scene {
  const char* name;
  std::vector<int64_t> (*sizes)();
  int killWithinMs;
};

std::vector<int64_t> largeFiles() {
  const int64_t total = linkMiB() * kMiB;
  return {total * 3 / 8, total * 3 / 8, total / 4};
}

std::vector<int64_t> smallFiles() {
  std::vector<int64_t> sizes;
  for (int i = 0; i < 400; ++i) sizes.push_back(1024 + 97 * i);
  return sizes;
}

class LinkCrash : public LinkScene, public ::testing::WithParamInterface<Scene> {
 protected:
  void SetUp() override {
    LinkScene::SetUp();
    addPackage("pkg", GetParam().sizes(), "Crash Test");
    ASSERT_NO_FATAL_FAILURE(startServices());
    auto loaded = helpers::MakeRequest<models::TrelLinkUsage>(
        base::Context::Background(), "POST", simURL_ + "/links/" + kLink + "/usage/usage-1", {});
    ASSERT_TRUE(loaded) << loaded.error().What();
    map_ = loaded->AssetDetails.at(0);
    seed_ = std::random_device{}();
    std::printf("kill moments seeded with %u\n", seed_);
  }

  std::string dest() const { return dir_.Path("dest"); }
  std::string source(const models::TrelLinkAsset& a) const { return www("pkg/" + a.Path); }

  // Kills `args` at up to kKills random moments, calling `afterKill` after each kill, then runs it
  // to the end if it never finished by itself; the last run's result (nullopt if none was needed).
  std::optional<tt::ProcessResult> killRepeatedly(const char* label,
                                                  const std::vector<std::string>& args,
                                                  std::mt19937& rng,
                                                  const std::function<void()>& afterKill) {
    const std::chrono::milliseconds window = killWindow(args);
    int kills = 0;
    for (; kills < kKills; ++kills) {
      if (!runAndKill(args, window, rng)) {
        std::printf("%s: %d kills\n", label, kills);
        return std::nullopt;
      }
      afterKill();
    }
    std::printf("%s: %d kills\n", label, kills);
    return trel(args);
  }

  // The latest moment of a kill of `args`: the scene's, or nine tenths of a whole run of them
  // into another destination.
  std::chrono::milliseconds killWindow(std::vector<std::string> args) {
    if (GetParam().killWithinMs > 0) return std::chrono::milliseconds(GetParam().killWithinMs);
    std::replace(args.begin(), args.end(), dest(), dir_.Path("timing"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(trel(args).exitCode, 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return std::max(took * 9 / 10, std::chrono::milliseconds(50));
  }

  // Runs `args` and kills it at a random moment within `window`; false when it ended by itself
  // first.
  bool runAndKill(const std::vector<std::string>& args, std::chrono::milliseconds window,
                  std::mt19937& rng) {
    std::vector<std::string> argv = {envOr("TREL_BIN", "trel")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p =
        tt::BackgroundProcess::Start({.argv = argv}, dir_.Path("run.out"), dir_.Path("run.err"));
    EXPECT_TRUE(p);
    const auto moment = std::chrono::milliseconds(
        std::uniform_int_distribution<int>(20, static_cast<int>(window.count()))(rng));
    const auto until = std::chrono::steady_clock::now() + moment;
    while (p->Running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    if (!p->Running()) {
      EXPECT_EQ(p->Wait(), 0) << tt::ReadFile(dir_.Path("run.err"));
      return false;
    }
    p->Kill(SIGKILL);
    // It may have ended by itself just before the signal.
    const int status = p->Wait();
    EXPECT_TRUE(status == -SIGKILL || status == 0) << status << tt::ReadFile(dir_.Path("run.err"));
    return status == -SIGKILL;
  }

  // Every chunk a database records: (file holding it, range); the database is opened and closed.
  std::vector<std::pair<std::string, std::string>> recorded(
      const std::string& db,
      const std::function<kv::BucketPath(const models::TrelLinkAsset&)>& bucket,
      const std::function<std::string(const models::TrelLinkAsset&)>& file) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!std::filesystem::exists(db)) return out;
    auto opened = kv::Database::Open(db, kv::OpenOptions{.LockTimeout = 5s});
    EXPECT_TRUE(opened) << opened.error().What();
    if (!opened) return out;
    auto st = (*opened)->View([&](kv::ReadTxn& tx) -> base::Status {
      for (const auto& asset : map_.Assets) {
        auto walked = tx.ForEach(bucket(asset), [&](std::string_view key, std::string_view) {
          out.emplace_back(file(asset), std::string(key));
          return base::Ok();
        });
        if (!walked) return walked;
      }
      return base::Ok();
    });
    EXPECT_TRUE(st) << st.error().What();
    EXPECT_TRUE((*opened)->Close());
    return out;
  }

  void expectRecordedChunksHold(const std::vector<std::pair<std::string, std::string>>& chunks) {
    for (const auto& [file, range] : chunks) {
      const auto [from, to] = parseRange(range);
      const auto* asset = &map_.Assets[0];
      for (const auto& a : map_.Assets) {
        if (file.ends_with("/" + a.Path) || file.ends_with("/" + a.TempName())) asset = &a;
      }
      EXPECT_TRUE(sameRange(file, source(*asset), from, to))
          << file << " " << range << " seed " << seed_;
    }
  }

  void expectAllFilesMatch() {
    for (const auto& asset : map_.Assets) {
      auto hash = helpers::HashFile(map_.Location(dest(), asset).value());
      ASSERT_TRUE(hash) << hash.error().What();
      EXPECT_EQ(*hash, asset.Hash) << asset.Path << " seed " << seed_;
    }
  }

  models::TrelLinkAssetMap map_;
  unsigned seed_ = 0;
};

TEST_P(LinkCrash, DownloadKilledAtRandomMomentsEndsWithEveryFileIntact) {
  std::mt19937 rng(seed_);
  const std::vector<std::string> args = {"download", "-l",    kLink, "-d", dest(),
                                         "-u",       simURL_, "-p",  "8"};
  auto last = killRepeatedly("download", args, rng, [&] {
    expectRecordedChunksHold(recorded(
        dest() + "/" + kLink + ".db",
        [&](const auto& a) { return kv::BucketPath{map_.Id + ":" + a.Id}; },
        [&](const auto& a) { return map_.Location(dest(), a).value(); }));
  });
  if (last) {
    ASSERT_EQ(last->exitCode, 0) << last->err;
  }
  EXPECT_FALSE(std::filesystem::exists(dest() + "/" + kLink + ".db"));
  expectAllFilesMatch();
  // A kill between the service's creation of a usage and its recording costs one more usage;
  // anything else resumes the recorded one.
  std::printf("download: %d usages created\n", stats()["created"].get<int>());
}

TEST_P(LinkCrash, OperatorKilledAtRandomMomentsEndsWithEveryFileIntact) {
  std::mt19937 rng(seed_ + 1);
  const std::vector<std::string> args = operatorArgs(dest(), "usage-1");
  auto last = killRepeatedly("tl_operator", args, rng, [&] {
    // After the renames began, a chunk's bytes are in the final file.
    expectRecordedChunksHold(recorded(
        dest() + "/trellink-" + kLink + ".db",
        [&](const auto& a) {
          return kv::BucketPath{map_.Id, "downloads", a.Id};
        },
        [&](const auto& a) {
          const std::string temp = map_.TempPath(dest(), a).value();
          return std::filesystem::exists(temp) ? temp : map_.Location(dest(), a).value();
        }));
  });
  if (last) {
    ASSERT_EQ(last->exitCode, 0) << last->err;
    EXPECT_THAT(last->out, ::testing::EndsWith("{\"event\":\"trellink-completed\"}\n"));
  }
  expectAllFilesMatch();
}

INSTANTIATE_TEST_SUITE_P(Links, LinkCrash,
                         ::testing::Values(Scene{"LargeFiles", largeFiles, 250},
                                           Scene{"SmallFiles", smallFiles, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trel::e2e
