#include "testkit/ftp_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testkit/ftp_client.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::testkit {
namespace {

// The share's named user fetches files below its folder, as libcurl's FTP client does it
// (CWD per folder, EPSV, SIZE, RETR); anyone else, and any path out of the folder, gets nothing.
TEST(FtpServer, ServesItsUserTheFilesOfItsFolderOnly) {
  TempDir dir;
  const std::string content(3 << 20, 'x');
  dir.WriteFile("share/DCPs/Pkg/reel.mxf", content);
  dir.WriteFile("secret.txt", "outside");
  ASSERT_EQ(::symlink(dir.Path("secret.txt").c_str(), dir.Path("share/DCPs/link").c_str()), 0);
  auto server = FtpServer::Start({.root = dir.Path("share"), .user = "site", .password = "p@ss"});
  ASSERT_TRUE(server) << server.error().What();
  const std::string base = "ftp://site:p%40ss@127.0.0.1:" + std::to_string((*server)->Port());

  FtpClient client;
  auto got = client.Fetch(base + "/DCPs/Pkg/reel.mxf", 8 << 20);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_TRUE(*got == content);
  EXPECT_TRUE(client.Fetch(base + "/DCPs/Pkg/reel.mxf", 8 << 20)) << "the connection is reused";

  const std::string port = std::to_string((*server)->Port());
  for (const std::string& refused : {
           "ftp://site:wrong@127.0.0.1:" + port + "/DCPs/Pkg/reel.mxf",
           "ftp://anonymous:guest@127.0.0.1:" + port + "/DCPs/Pkg/reel.mxf",
           base + "/../secret.txt",
           base + "/DCPs/link",
           base + "/DCPs/Pkg/missing.mxf",
       }) {
    SCOPED_TRACE(refused);
    FtpClient fresh;
    auto r = fresh.Fetch(refused, 1 << 20);
    EXPECT_FALSE(r) << *r;
  }
}

}  // namespace
}  // namespace trel::testkit
