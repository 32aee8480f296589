/*
 * Checks the text that root and command loggers write, using a memory sink. One line comes
 * straight from the root logger and one through CommandLogger, which shows that the source group
 * survives derivation.
 */
#include "cmd/trel/root_logger.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "cmd/trel/commands/commands.hpp"
#include "config/deployment.hpp"

namespace trel::cmd {
namespace {

TEST(RootLogger, EveryLineCarriesTheSourceGroupInOrder) {
  log::MemorySink memory;
  const log::Logger root = RootLogger(log::Logger(memory.sink()));
  root.Info("Starting manifest agent", {{"path", "/a b"}});
  // CommandLogger adds its own group after source: the name becomes command.type and the fields
  // follow it, as in command.parallelism=10.
  CommandLogger(root, "download", {{"trellink", "X"}, {"parallelism", 10}})
      .Warn("downloading.chunk");
  const auto lines = memory.Lines();
  // This must be an ASSERT, since the checks below index both lines.
  ASSERT_EQ(lines.size(), 2u);
  // The version is written out, so a version change has to be made here too.
  const std::string source =
      " source.client=CLI source.version=0.73.0 source.commit=" + std::string(config::kCommit) +
      " source.date=" + std::string(config::kBuildDate);
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex("^time=\\S+ level=INFO msg=\"Starting manifest agent\" ")))
      << lines[0];
  EXPECT_NE(lines[0].find("msg=\"Starting manifest agent\"" + source + " path=\"/a b\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=WARN msg=downloading.chunk" + source +
                          " command.type=download command.trellink=X command.parallelism=10"),
            std::string::npos)
      << lines[1];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(" source\\.commit=[0-9a-f]{40} source\\.date="
                                                     "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
      << lines[1];
}

}  // namespace
}  // namespace trel::cmd
