// Mutual TLS against a real nginx that requires client certificates issued by the (fake)
// certificate authority: the client from AuthenticateClient is let in, a plain one is not, and
// the agent's key file is made once and then reused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "auth/authenticate.hpp"
#include "helpers/http/client.hpp"
#include "testkit/fake_ca.hpp"
#include "testkit/nginx.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"
#include "varrow/library.hpp"

namespace {

using namespace trel;
namespace tt = trel::testkit;

// Checks certificates in both directions. SetUp starts nginx with a server certificate from
// serverCA and demands client certificates issued by ca, then points SSL_CERT_FILE at serverCA so
// that the agent's client accepts the server. authenticate() obtains an identity from ca, with the
// key kept at keyPath, and get() fetches a page with the resulting client. The last test swaps the
// authority that the server accepts. The environment variable and the library logger are
// process-wide, so TearDown resets both.
class MtlsNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(dir.Path("www").c_str(), 0755);
    ::mkdir(dir.Path("nginx").c_str(), 0755);
    ::mkdir(dir.Path("agent").c_str(), 0755);
    // The temporary stream closes at the end of the statement, so the page is complete before
    // nginx starts.
    std::ofstream(dir.Path("www/hello.txt")) << "hello from nginx\n";
    tt::IssuedFiles server = serverCA.IssueServer();
    auto started = tt::Nginx::Start(
        {dir.Path("www"), dir.Path("nginx"), server.certFile, server.keyFile, ca.RootFile()});
    ASSERT_TRUE(started) << started.error().What();
    nginx = std::move(*started);
    // The agent trusts the system's roots; here those are the test CA's.
    ::setenv("SSL_CERT_FILE", serverCA.CertFile().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    varrow::SetLogger(log::Logger::Discard());  // the sinks of this test go away with it
  }

  // Calls within one test share keyPath, so a second call finds the key file that the first one
  // left; separate sinks keep their logs apart.
  base::Result<std::shared_ptr<const helpers::http::Client>> authenticate(log::MemorySink& sink) {
    return auth::AuthenticateClient(base::Context::Background(), log::Logger(sink.sink()),
                                    config::PreReq{ca.URL(), "secretKey.pem"}, keyPath);
  }
  base::Result<helpers::http::Response> get(const helpers::http::Client& client) {
    return client.Do(*helpers::http::NewRequest(base::Context::Background(), "GET",
                                                nginx->HttpsURL() + "/hello.txt"));
  }
  // Gives the 36 characters after "ClientID=", which is 9 long, or empty text if the log has no
  // such entry.
  static std::string clientId(const log::MemorySink& sink) {
    std::string text = sink.Text();
    size_t at = text.find("ClientID=");
    return at == std::string::npos ? "" : text.substr(at + 9, 36);
  }

  // Declared first because the authorities and keyPath are initialised from it.
  tt::TempDir dir;
  tt::TestCA serverCA{dir.Root()};
  tt::FakeCA ca{dir.Root()};
  std::unique_ptr<tt::Nginx> nginx;
  std::string keyPath = dir.Path("agent/secretKey.pem");
};

TEST_F(MtlsNginx, AcceptsTheAuthenticatedClientAndRefusesAPlainOne) {
  log::MemorySink sink;
  auto client = authenticate(sink);
  ASSERT_TRUE(client) << client.error().What();
  for (int i = 0; i < 3; i++) {
    auto resp = get(**client);
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "hello from nginx\n");
  }

  auto plain = get(*helpers::http::NewClient());
  ASSERT_TRUE(plain) << plain.error().What();  // nginx answers, but refuses the request
  EXPECT_EQ(plain->status, 400);
  EXPECT_NE(plain->body.find("No required SSL certificate was sent"), std::string::npos);
}

TEST_F(MtlsNginx, KeyFileIsCreatedOnceThenReusedWithTheSameIdentity) {
  log::MemorySink first;
  ASSERT_TRUE(authenticate(first));
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the expected mode is 0660 & ~022 = 0640.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0660 & ~mask);
  std::string key = tt::ReadFile(keyPath);
  EXPECT_NE(first.Text().find("Generated and saved new private key"), std::string::npos);

  log::MemorySink second;
  auto again = authenticate(second);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_NE(second.Text().find("Private key file read successfully"), std::string::npos);
  EXPECT_EQ(second.Text().find("generating new key"), std::string::npos);
  // Two missing ids would also be equal, so the length check below is what proves that there was
  // one.
  EXPECT_EQ(clientId(second), clientId(first));
  EXPECT_EQ(clientId(first).size(), 36u);
  EXPECT_EQ(tt::ReadFile(keyPath), key);
  auto resp = get(**again);
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->status, 200);
}

TEST_F(MtlsNginx, CertificateFromAnAuthorityTheServerDoesNotNameIsNotPresented) {
  ::mkdir(dir.Path("nginx-other").c_str(), 0755);
  // The server certificate still comes from serverCA, which the client trusts, so the failure must
  // concern the client's own certificate.
  tt::IssuedFiles server = serverCA.IssueServer("other");
  // This server accepts only clients of the test CA, and says so in its certificate request.
  auto other = tt::Nginx::Start({dir.Path("www"), dir.Path("nginx-other"), server.certFile,
                                 server.keyFile, serverCA.CertFile()});
  ASSERT_TRUE(other) << other.error().What();
  log::MemorySink sink;
  auto client = authenticate(sink);
  ASSERT_TRUE(client) << client.error().What();
  auto resp = (*client)->Do(*helpers::http::NewRequest(base::Context::Background(), "GET",
                                                       (*other)->HttpsURL() + "/hello.txt"));
  // The request itself fails with a TLS error, unlike the plain client in the first test, which
  // gets an HTTP 400.
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().What().find("tls: chain is not signed by an acceptable CA"),
            std::string::npos)
      << resp.error().What();
}

}  // namespace
