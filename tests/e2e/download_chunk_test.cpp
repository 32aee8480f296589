// Chunk downloads from a real nginx over HTTPS: many ranges of one file fetched at once into
// one preallocated file, a server that ignores Range, and a server that requires a client
// certificate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "base/tasks.hpp"
#include "base/unique_fd.hpp"
#include "helpers/chunk_download.hpp"
#include "helpers/json_request.hpp"
#include "ranger/byte_range.hpp"
#include "testkit/file_certificate.hpp"
#include "testkit/nginx.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace {

using namespace trel;
namespace tt = trel::testkit;

constexpr int64_t kMiB = int64_t{1024} * 1024;
constexpr int64_t kFileSize = 100 * kMiB;

// Distinct content in every MiB, so that a chunk written at the wrong offset shows.
void writeContent(const std::string& path, int64_t size) {
  // The fixed seed gives the same content on every run. One random block is reused for speed of
  // writing, and only its first eight bytes differ between MiBs.
  std::mt19937_64 rng(42);
  std::string block(kMiB, '\0');
  for (auto& c : block) c = static_cast<char>(rng());
  std::ofstream out(path, std::ios::binary);
  // The size has to be a multiple of 1 MiB; a remainder would not be written.
  for (int64_t i = 0; i < size / kMiB; i++) {
    int64_t stamp = i + 1;  // never zero, so that the preallocated zeros stand out
    std::memcpy(block.data(), &stamp, sizeof stamp);
    out.write(block.data(), kMiB);
  }
}

void preallocate(const std::string& path, int64_t size) {
  // The descriptor closes itself, even when the ASSERT below returns early.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT, 0644));
  ASSERT_TRUE(fd.valid());
  // posix_fallocate() returns the error number itself and does not set errno, so success is 0.
  EXPECT_EQ(::posix_fallocate(fd.get(), 0, size), 0);
}

class DownloadFromNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(dir.Path("www").c_str(), 0755);
    ::mkdir(dir.Path("nginx").c_str(), 0755);
    writeContent(dir.Path("www/asset.mxf"), kFileSize);
    // OpenSSL takes its default trusted certificates from this variable. It is process-wide, so
    // TearDown() removes it again.
    setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  std::unique_ptr<tt::Nginx> start(std::string clientCA = "", bool http2 = false) {
    auto cert = ca.IssueServer();
    auto n = tt::Nginx::Start({.root = dir.Path("www"),
                               .prefix = dir.Path("nginx"),
                               .certFile = cert.certFile,
                               .keyFile = cert.keyFile,
                               .clientCAFile = std::move(clientCA),
                               .accessLog = true,
                               .http2 = http2});
    EXPECT_TRUE(n) << n.error().What();
    return n ? std::move(*n) : nullptr;
  }

  // The CA is built from this directory's path, and members are built in declaration order, so dir
  // has to stay above ca.
  tt::TempDir dir;
  tt::TestCA ca{dir.Root()};
};

TEST_F(DownloadFromNginx, ConcurrentChunksGiveAnIdenticalCopy) {
  auto nginx = start();
  ASSERT_TRUE(nginx);
  std::string dest = dir.Path("out/asset.mxf");
  ::mkdir(dir.Path("out").c_str(), 0755);
  preallocate(dest, kFileSize);
  auto client = helpers::http::NewCDNClient();
  auto plan = ranger::ChunkPlan(kFileSize, 4 * kMiB);
  ASSERT_EQ(plan.size(), 25);
  base::BoundedPool pool(8);
  for (const auto& r : plan) {
    pool.Submit([&, r] {
      return helpers::DownloadChunkToFile(*client, nginx->HttpsURL() + "/asset.mxf", r.From, r.To,
                                          r.Index, dest, dir.Root());
    });
  }
  auto st = pool.Wait();
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE(tt::ReadFile(dest) == tt::ReadFile(dir.Path("www/asset.mxf")));
  std::string log = nginx->AccessLog();
  int partial = 0;
  for (size_t at = log.find("206 "); at != std::string::npos; at = log.find("206 ", at + 1))
    partial++;
  EXPECT_EQ(partial, 25) << log;
}

TEST_F(DownloadFromNginx, ChunkOverHTTP2WhenOffered) {
  auto nginx = start("", true);
  ASSERT_TRUE(nginx);
  std::string dest = dir.Path("asset.mxf");
  auto st =
      helpers::DownloadChunkToFile(*helpers::http::NewCDNClient(), nginx->HttpsURL() + "/asset.mxf",
                                   kMiB, 3 * kMiB - 1, 1, dest, dir.Root());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE(tt::ReadFile(dest).substr(kMiB) ==
              tt::ReadFile(dir.Path("www/asset.mxf")).substr(kMiB, 2 * kMiB));
  EXPECT_NE(nginx->AccessLog().find("206 "), std::string::npos);
  EXPECT_NE(nginx->AccessLog().find("HTTP/2.0\""), std::string::npos) << nginx->AccessLog();
}

TEST_F(DownloadFromNginx, IgnoredRangeWritesOnlyTheChunksRegion) {
  auto nginx = start();
  ASSERT_TRUE(nginx);
  std::string dest = dir.Path("asset.mxf");
  preallocate(dest, kFileSize);
  auto st = helpers::DownloadChunkToFile(*helpers::http::NewCDNClient(),
                                         nginx->HttpsURL() + "/norange/asset.mxf", 16777216,
                                         33554431, 1, dest, dir.Root());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "chunk download expected 16777216 bytes, got 104857600");
  std::string source = tt::ReadFile(dir.Path("www/asset.mxf"));
  std::string after = tt::ReadFile(dest);
  ASSERT_EQ(after.size(), static_cast<size_t>(kFileSize));
  EXPECT_TRUE(after.compare(16 * kMiB, 16 * kMiB, source, 0, 16 * kMiB) == 0);
  EXPECT_EQ(after.find_first_not_of('\0'), static_cast<size_t>(16 * kMiB));
  EXPECT_EQ(after.find_first_not_of('\0', 32 * kMiB), std::string::npos);
}

TEST_F(DownloadFromNginx, MutualTLSNeedsTheProvidersCertificate) {
  auto nginx = start(ca.CertFile());
  ASSERT_TRUE(nginx);
  std::string dest = dir.Path("asset.mxf");
  std::string url = nginx->HttpsURL() + "/asset.mxf";
  auto anonymous = helpers::DownloadChunkToFile(*helpers::http::NewCDNClient(), url, 0, kMiB - 1, 0,
                                                dest, dir.Root());
  ASSERT_FALSE(anonymous);
  EXPECT_TRUE(base::Is(anonymous.error(), helpers::Err400Series)) << anonymous.error().What();

  helpers::http::ClientOptions options;
  options.certificates = std::make_shared<tt::FileCertificate>(ca.IssueClient("agent"));
  auto st = helpers::DownloadChunkToFile(*helpers::http::NewClient(options), url, 0, kMiB - 1, 0,
                                         dest, dir.Root());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE(tt::ReadFile(dest) == tt::ReadFile(dir.Path("www/asset.mxf")).substr(0, kMiB));
}

}  // namespace
