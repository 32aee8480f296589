#include "auth/authenticate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "auth/key_file.hpp"
#include "testkit/fake_ca.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"
#include "varrow/certificate.hpp"
#include "varrow/keys.hpp"
#include "varrow/library.hpp"

namespace trel::auth {
namespace {

using testkit::FakeCA;

// The msg of each line, in order.
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    size_t at = line.find(" msg=");
    if (at == std::string::npos) continue;
    at += 5;
    size_t end = line[at] == '"' ? line.find('"', at + 1) + 1 : line.find(' ', at);
    std::string msg = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (msg.front() == '"') msg = msg.substr(1, msg.size() - 2);
    out.push_back(msg);
  }
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) n++;
  return n;
}

struct AuthFixture : ::testing::Test {
  testkit::TempDir dir;
  testkit::TempDir keys;  // the key folder alone, so that stray temporary files would show
  testkit::TestCA serverCA{dir.Root()};
  FakeCA ca{dir.Root()};
  std::unique_ptr<testkit::FakeHttpServer> service;
  log::MemorySink sink;
  std::string keyPath = keys.Path("secretKey.pem");

  AuthFixture() {
    testkit::IssuedFiles files = serverCA.IssueServer();
    service = ca.NewService(files.certFile, files.keyFile);
    // The agent's client trusts the system's roots, which for this test are the test CA's.
    ::setenv("SSL_CERT_FILE", serverCA.CertFile().c_str(), 1);
  }
  ~AuthFixture() override {
    ::unsetenv("SSL_CERT_FILE");
    varrow::SetLogger(log::Logger::Discard());  // the sinks of this test go away with it
  }

  base::Result<std::shared_ptr<const helpers::http::Client>> authenticate(const std::string& path,
                                                                          log::MemorySink& into) {
    return AuthenticateClient(base::Context::Background(), log::Logger(into.sink()),
                              config::PreReq{ca.URL(), "unused"}, path);
  }
  base::Result<std::shared_ptr<const helpers::http::Client>> authenticate(const std::string& path) {
    return authenticate(path, sink);
  }
  static std::string clientId(const log::MemorySink& from) {
    for (const std::string& line : from.Lines()) {
      size_t at = line.find("ClientID=");
      if (at != std::string::npos) return line.substr(at + 9, 36);
    }
    return "";
  }
};

TEST_F(AuthFixture, CreatesTheKeyFileThenReusesIt) {
  auto client = authenticate(keyPath);
  ASSERT_TRUE(client) << client.error().What();
  EXPECT_EQ(
      messages(sink.Lines()),
      (std::vector<std::string>{"Starting client authentication", "App user ID and group ID",
                                "Private key file does not exist or is empty, generating new key",
                                "Generated and saved new private key",
                                "Client ID for authentication", "refreshing client certificate",
                                "got new client certificate", "Client authentication successful"}));
  EXPECT_NE(sink.Text().find("userID=" + std::to_string(::getuid()) +
                             " groupID=" + std::to_string(::getgid())),
            std::string::npos);
  EXPECT_NE(sink.Text().find("keyPath=" + keyPath), std::string::npos);
  EXPECT_EQ(modeOf(keyPath), 0660 & ~currentUmask());
  EXPECT_EQ(entriesIn(keys.Root()), 1u);  // no temporary file left beside it
  std::string text = testkit::ReadFile(keyPath);
  EXPECT_TRUE(text.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  varrow::PrivateKey key;
  ASSERT_TRUE(key.UnmarshalText(text));
  EXPECT_EQ(EVP_PKEY_get_bits(key.Native()), 256);
  std::string firstId = clientId(sink);
  EXPECT_EQ(firstId, key.UUID(*base::Uuid::Parse(ca.Namespace())).String());

  auto resp = (*client)->Do(
      *helpers::http::NewRequest(base::Context::Background(), "GET", service->URL("/")));
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->status, 200);

  log::MemorySink second;
  ASSERT_TRUE(authenticate(keyPath, second));
  EXPECT_EQ(messages(second.Lines())[2], "Private key file read successfully");
  EXPECT_EQ(clientId(second), firstId);
  EXPECT_EQ(testkit::ReadFile(keyPath), text);
}

TEST_F(AuthFixture, EmptyKeyFileIsReplaced) {
  testkit::TempDir other;
  std::string path = other.WriteFile("secretKey.pem", "");
  ASSERT_TRUE(authenticate(path));
  EXPECT_EQ(messages(sink.Lines())[2],
            "Private key file does not exist or is empty, generating new key");
  varrow::PrivateKey key;
  EXPECT_TRUE(key.UnmarshalText(testkit::ReadFile(path)));
}

TEST_F(AuthFixture, FailuresAreLoggedOnceAndReturnedAsTheyCame) {
  std::string notPem = keys.WriteFile("garbage.pem", "not a key\n");
  std::string folder = keys.Path("sub");
  std::filesystem::create_directory(folder);
  const std::string dangling = keys.Path("dangling");
  std::filesystem::create_directory_symlink(keys.Path("nowhere/x"), dangling);
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> arrange;
    std::string logged;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"content is not PEM", notPem, [] {}, "Failed to unmarshal private key",
       "varrow: invalid PEM block"},
      {"folder a link to nowhere", dangling + "/secretKey.pem", [] {},
       "Failed to write new private key to file",
       "open " + dangling + "/secretKey.pem: no such file or directory"},
      {"unreadable key file", folder, [] {}, "Failed to read private key file",
       "read " + folder + ": is a directory"},
      {"CA denies the certificate", keyPath, [this] { ca.SetAnswer(FakeCA::Answer::kStatus403); },
       "Failed to create HTTP client", "varrow: certificate request denied, response: denied"},
      {"CA down", keyPath, [this] { ca.Stop(); }, "Error fetching namespace", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::MemorySink cs;
    c.arrange();
    std::string caUrl = ca.URL();
    auto client = AuthenticateClient(base::Context::Background(), log::Logger(cs.sink()),
                                     config::PreReq{caUrl, ""}, c.path);
    ASSERT_FALSE(client);
    if (!c.error.empty()) {
      EXPECT_EQ(client.error().What(), c.error);
    }
    std::vector<std::string> errors;
    for (const std::string& line : cs.Lines()) {
      if (line.find("level=ERROR") != std::string::npos) errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(messages(errors)[0], c.logged);
    EXPECT_NE(errors[0].find("error="), std::string::npos);
    if (c.logged == "Error fetching namespace") {
      EXPECT_NE(errors[0].find("CaUrl=" + caUrl), std::string::npos) << errors[0];
      EXPECT_TRUE(client.error().What().starts_with("varrow: error sending request: "));
    }
    if (c.logged == "Failed to create HTTP client") {
      EXPECT_TRUE(base::Is(client.error(), varrow::ErrCertificateRequestDenied));
    }
  }
  EXPECT_EQ(testkit::ReadFile(notPem), "not a key\n");  // never replaced
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(KeyFileTest, AMissingKeyFolderIsMadeForTheAgentAlone) {
  testkit::TempDir dir;
  const mode_t mask = ::umask(022);
  const std::string path = dir.Path("state/common-data/secretKey.pem");
  ASSERT_TRUE(WriteKeyFileAtomically(path, "key\n"));
  ::umask(mask);
  EXPECT_EQ(testkit::ReadFile(path), "key\n");
  for (const auto& [folder, mode] :
       {std::pair{dir.Path("state"), 0755u}, std::pair{dir.Path("state/common-data"), 0700u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, mode) << folder;
  }
  // A folder that exists keeps its mode.
  ASSERT_EQ(::chmod(dir.Path("state/common-data").c_str(), 0750), 0);
  ASSERT_TRUE(WriteKeyFileAtomically(path, "key 2\n"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("state/common-data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(KeyFileTest, AtomicWriteReplacesTheFileAndLeavesNothingElse) {
  testkit::TempDir dir;
  std::string path = dir.WriteFile("key.pem", "");
  ASSERT_TRUE(WriteKeyFileAtomically(path, "first\n"));
  ASSERT_TRUE(WriteKeyFileAtomically(path, "second\n"));
  EXPECT_EQ(testkit::ReadFile(path), "second\n");
  EXPECT_EQ(entriesIn(dir.Root()), 1u);
  auto read = ReadKeyFile(path);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, "second\n");
  auto absent = ReadKeyFile(dir.Path("none.pem"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

}  // namespace
}  // namespace trel::auth
