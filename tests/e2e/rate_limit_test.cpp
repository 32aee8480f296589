// The process-wide rate limit of the built binary against a real nginx: --limit-rate and
// TREL_RATE_LIMIT cap the sum of every chunk the command fetches at once.
#include <chrono>

#include "link_fixture.hpp"

namespace trel::e2e {
namespace {

class RateLimit : public LinkScene {
 protected:
  void SetUp() override {
    LinkScene::SetUp();
    // Two files of two chunks each: four transfers at once share the limit.
    addPackage("Feature", {24 * kMiB, 24 * kMiB}, "Feature");
    ASSERT_NO_FATAL_FAILURE(startServices());
  }

  // Runs trel with `args` and TREL_RATE_LIMIT set to `variable` (unset when empty); the seconds
  // it took.
  double timed(std::vector<std::string> args, const std::string& variable = "") {
    args.insert(args.begin(), envOr("TREL_BIN", "trel"));
    const auto start = std::chrono::steady_clock::now();
    tt::ProcessResult r = tt::RunProcess(
        {.argv = args,
         .env = {{"TREL_RATE_LIMIT",
                  variable.empty() ? std::nullopt : std::optional<std::string>(variable)}},
         .timeout = 60s});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// 48 MiB at 16 MiB/s take 3 s, set by the flag or by the variable, for download and
// tl_operator alike; a flag goes before the variable. Unlimited, loopback takes a fraction of it.
// A limit that does not hold ends sooner than the bucket allows (less its first second's burst);
// one that counts bytes twice takes far longer than 3 s plus what the run costs unlimited (start,
// handshakes, hashing, which a loaded machine stretches).
TEST_F(RateLimit, CapsTheSumOfEveryTransfer) {
  const std::string link = std::string("https://links.example.invalid/l/") + kLink;
  auto downloadArgs = [&](const std::string& dest) {
    return std::vector<std::string>{"download", "-l",    link, "-d", dir_.Path(dest),
                                    "-u",       simURL_, "-p", "4"};
  };
  const double unlimited = timed(downloadArgs("free"));
  EXPECT_LT(unlimited, 2.0);
  auto expectCapped = [&](double seconds, const char* what) {
    EXPECT_GE(seconds, 2.55) << what;
    EXPECT_LE(seconds, 3.0 + unlimited + 0.75) << what;
  };

  auto flagged = downloadArgs("flag");
  flagged.insert(flagged.end(), {"--limit-rate", "16M"});
  expectCapped(timed(flagged, "1G"), "the flag over the variable");
  expectCapped(timed(downloadArgs("variable"), "16384k"), "the variable");

  const nlohmann::json usage = createAndLoadUsage();
  expectCapped(timed(operatorArgs(dir_.Path("operator"), usage["usageId"]), "16M"), "tl_operator");
}

}  // namespace
}  // namespace trel::e2e
