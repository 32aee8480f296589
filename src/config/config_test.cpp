#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "config/deployment.hpp"
#include "config/deployment_defaults.hpp"
#include "config/settings.hpp"

namespace trel::config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// The map is captured by copy, so the returned function stays valid when the argument was a
// temporary such as fromMap({}). An absent name gives nullopt, while a name with an empty value
// gives an empty string; the loaders treat the two differently.
LookupEnv fromMap(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// An empty map makes each lookup miss, so these values come from the compiled defaults and the
// fallbacks in the loaders. The durations show the parsing as well: "1m30s" has to arrive as 90s.
TEST(Settings, DefaultsWhenNothingIsSet) {
  auto pre = LoadPreReq(fromMap({}));
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->CaUrl, defaults::kCaUrl);
  EXPECT_EQ(pre->KeyUri, "secretKey.pem");
  auto dl = LoadDownloaderCfg(fromMap({}));
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->DownloadRetryAt, 5min);
  EXPECT_EQ(dl->DownloadRetryDelay, 90s);
  EXPECT_EQ(dl->DownloadLinkApiUrl, std::string(defaults::kAssetLibraryUrl) + "/asset/");
  EXPECT_TRUE(dl->DownloadLinkApiUrl.ends_with("/asset/"));
  EXPECT_TRUE(dl->ManifestStatusApiUrl.ends_with("/manifest-status"));
  EXPECT_EQ(dl->DownloadLinkApiToken, "");
  auto cfg = LoadConfigCfg(fromMap({}));
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->ConfigFileApiUrl.ends_with("/config-files"));
  auto ingest = LoadIngestCfg(fromMap({}));
  ASSERT_TRUE(ingest);
  EXPECT_TRUE(ingest->IngestManifestApiUrl.ends_with("/ingest-manifest"));
  EXPECT_TRUE(ingest->IngestStatusApiUrl.ends_with("/ingest-status"));
  // No credential has a built-in value.
  EXPECT_EQ(ingest->Lumo4UserName + ingest->Lumo4Password + ingest->DolbyUserName +
                ingest->DolbyPassword + ingest->FTPUserName + ingest->FTPPassword,
            "");
}

// Each table reads one field through its own loader and gives it environments of rising
// precedence. For the key, KEY_URI alone yields "agent.pem"; adding CLIENT_KEY_URI yields "c.pem".
TEST(Settings, PrefixedNameWinsOverPlainNameWhichWinsOverDefault) {
  struct Case {
    Env env;
    std::string want;
  };
  // These readers dereference the result without testing it, so the cases must load without error.
  // They return strings by value, because the loaded record is a temporary that ends with the
  // expression.
  auto keyUri = [](const Env& env) { return LoadPreReq(fromMap(env))->KeyUri; };
  auto caUrl = [](const Env& env) { return LoadPreReq(fromMap(env))->CaUrl; };
  // The duration is compared in its formatted form, so "1.5h" is expected back as "1h30m0s".
  auto retryAt = [](const Env& env) {
    return base::FormatDuration(LoadDownloaderCfg(fromMap(env))->DownloadRetryAt);
  };
  auto linkUrl = [](const Env& env) { return LoadDownloaderCfg(fromMap(env))->DownloadLinkApiUrl; };
  auto dolby = [](const Env& env) { return LoadIngestCfg(fromMap(env))->DolbyPassword; };
  auto ftpPassword = [](const Env& env) { return LoadIngestCfg(fromMap(env))->FTPPassword; };
  auto configUrl = [](const Env& env) { return LoadConfigCfg(fromMap(env))->ConfigFileApiUrl; };
  // std::function gives the differently typed lambdas one common type, so that they fit in one
  // array.
  struct Table {
    std::function<std::string(const Env&)> read;
    std::vector<Case> cases;
  } tables[] = {
      {keyUri,
       {{{{"KEY_URI", "agent.pem"}}, "agent.pem"},
        {{{"KEY_URI", "agent.pem"}, {"CLIENT_KEY_URI", "c.pem"}}, "c.pem"}}},
      // Present but empty counts as present.
      {caUrl,
       {{{{"CA_URL", "https://ca"}}, "https://ca"},
        {{{"CA_URL", "https://ca"}, {"CLIENT_CA_URL", ""}}, ""}}},
      {retryAt,
       {{{{"DOWNLOAD_RETRY_AT", "10s"}}, "10s"},
        {{{"DOWNLOAD_RETRY_AT", "10s"}, {"DOWNLOAD_DOWNLOAD_RETRY_AT", "20s"}}, "20s"},
        {{{"DOWNLOAD_RETRY_AT", "1.5h"}}, "1h30m0s"}}},
      {linkUrl,
       {{{{"DOWNLOAD_LINK_URL", "a"}}, "a"},
        {{{"DOWNLOAD_LINK_URL", "a"}, {"DOWNLOAD_DOWNLOAD_LINK_URL", "b"}}, "b"}}},
      {dolby,
       {{{{"DOLBY_PASSWORD", "p"}}, "p"},
        {{{"DOLBY_PASSWORD", "p"}, {"INGEST_DOLBY_PASSWORD", "q"}}, "q"}}},
      {ftpPassword,
       {{{{"FTP_PASSWORD", "p"}}, "p"},
        {{{"FTP_PASSWORD", "p"}, {"INGEST_FTP_PASSWORD", "q"}}, "q"}}},
      // Another record's prefix does not apply.
      {configUrl,
       {{{{"CONFIG_LINK_URL", "u"}, {"DOWNLOAD_CONFIG_LINK_URL", "x"}}, "u"},
        {{{"CONFIG_CONFIG_LINK_URL", "v"}}, "v"}}},
  };
  for (const Table& t : tables) {
    for (const Case& c : t.cases) {
      // The trace adds the environment to a failure message, which would otherwise not tell which
      // case failed.
      SCOPED_TRACE(::testing::PrintToString(c.env));
      EXPECT_EQ(t.read(c.env), c.want);
    }
  }
}

// The error names the variable that supplied the value. In the first case the prefixed name is
// absent, so the plain name is reported; in the second the prefixed name wins, and the valid plain
// "5m" does not rescue the load. An empty duration is present and therefore parsed, so it fails
// and does not fall back to the default.
TEST(Settings, MalformedDurationFailsNamingVariableFieldValueAndCause) {
  struct Case {
    Env env;
    std::string error;
  } cases[] = {
      {{{"DOWNLOAD_RETRY_INTERVAL", ""}},
       "could not read setting DOWNLOAD_RETRY_INTERVAL into field DownloadRetryDelay (value \"\"): "
       "time: invalid duration \"\""},
      {{{"DOWNLOAD_RETRY_AT", "5m"}, {"DOWNLOAD_DOWNLOAD_RETRY_AT", "soon"}},
       "could not read setting DOWNLOAD_DOWNLOAD_RETRY_AT into field DownloadRetryAt (value "
       "\"soon\"): "
       "time: invalid duration \"soon\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    auto dl = LoadDownloaderCfg(fromMap(c.env));
    ASSERT_FALSE(dl);
    EXPECT_EQ(dl.error().What(), c.error);
    // Records that have no durations are not affected.
    EXPECT_TRUE(LoadPreReq(fromMap(c.env)));
    EXPECT_TRUE(LoadIngestCfg(fromMap(c.env)));
    EXPECT_TRUE(LoadConfigCfg(fromMap(c.env)));
  }
}

TEST(Settings, LazyLoadsOnceUnderConcurrentFirstCallsAndIgnoresLaterChanges) {
  std::mutex mu;
  Env env = {{"DOWNLOAD_RETRY_AT", "7s"}};
  std::atomic<int> lookups{0};
  Lazy<DownloaderCfg> lazy(
      LoadDownloaderCfg, [&](const std::string& name) -> std::optional<std::string> {
        if (!name.starts_with("TREL_")) lookups++;  // the deployment defaults are read too
        std::this_thread::sleep_for(1ms);  // widen the window in which other first calls arrive
        std::lock_guard lock(mu);
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
      });
  EXPECT_EQ(lookups.load(), 0);  // nothing is read before the first use
  std::atomic<bool> go{false};
  std::vector<const base::Result<DownloaderCfg>*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&, out = &slot] {
      while (!go.load()) std::this_thread::yield();
      *out = &lazy.Get();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // One load: each of the five fields under its prefixed name (absent), then its plain name.
  EXPECT_EQ(lookups.load(), 10);
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  ASSERT_TRUE(*seen[0]);
  EXPECT_EQ((*seen[0])->DownloadRetryAt, 7s);
  {
    std::lock_guard lock(mu);
    env["DOWNLOAD_RETRY_AT"] = "bogus";
  }
  EXPECT_EQ(lazy.Get()->DownloadRetryAt, 7s);
  EXPECT_EQ(lookups.load(), 10);
}

// The getter keeps its record for the whole process, so this test needs to make the first
// GetPreReq call in the binary. The other tests call the Load functions, which store nothing.
TEST(Settings, ProcessGetterReadsTheRealEnvironmentOnce) {
  ::setenv("CLIENT_KEY_URI", "from-env.pem", 1);
  const auto& first = GetPreReq();
  ::setenv("CLIENT_KEY_URI", "changed.pem", 1);
  const auto& again = GetPreReq();
  ::unsetenv("CLIENT_KEY_URI");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->KeyUri, "from-env.pem");
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(again->KeyUri, "from-env.pem");
}

TEST(Deployment, BuildStampAndClientIdHaveTheirForms) {
  // The version literal has to follow each version change.
  EXPECT_EQ(kVersion, "0.73.0");
  ASSERT_EQ(kCommit.size(), 40u);
  EXPECT_EQ(kCommit.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  // The length is asserted before the characters are indexed, because reading a string_view past
  // its end is undefined.
  ASSERT_EQ(kBuildDate.size(), 20u);  // YYYY-MM-DDTHH:MM:SSZ
  EXPECT_EQ(kBuildDate[10], 'T');
  EXPECT_EQ(kBuildDate[19], 'Z');
  ASSERT_EQ(defaults::kPortalClientId.size(), 32u);
  EXPECT_EQ(defaults::kPortalClientId.find_first_not_of("0123456789abcdefABCDEF"),
            std::string_view::npos);
}

// A record's own variable beats the deployment variable, which beats the compiled default; the
// endpoints derived from a deployment base follow its override.
TEST(Deployment, OverrideOrder) {
  struct Case {
    Env env;
    std::string caUrl;
    std::string statusUrl;
  } cases[] = {
      {{},
       std::string(defaults::kCaUrl),
       std::string(defaults::kManifestApiUrl) + "/manifest-status"},
      {{{"TREL_CA_URL", "https://ca.site"}, {"TREL_MANIFEST_API_URL", "https://m.site"}},
       "https://ca.site",
       "https://m.site/manifest-status"},
      {{{"TREL_CA_URL", "https://ca.site"}, {"CA_URL", "https://ca.own"}},
       "https://ca.own",
       std::string(defaults::kManifestApiUrl) + "/manifest-status"},
      {{{"TREL_MANIFEST_API_URL", "https://m.site"},
        {"MANIFEST_STATUS_API_URL", "https://status.own/x"}},
       std::string(defaults::kCaUrl),
       "https://status.own/x"},
  };
  // Each case checks both addresses, so an override of one is also shown to leave the other alone.
  // An own variable such as MANIFEST_STATUS_API_URL is taken whole, whereas TREL_MANIFEST_API_URL
  // is a base that gets "/manifest-status" appended.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    EXPECT_EQ(LoadPreReq(fromMap(c.env))->CaUrl, c.caUrl);
    EXPECT_EQ(LoadDownloaderCfg(fromMap(c.env))->ManifestStatusApiUrl, c.statusUrl);
  }
  // One override leaves the remaining settings at their defaults; for the scanner that is an empty
  // JSON list.
  const Deployment d = LoadDeployment(fromMap({{"TREL_PORTAL_CLIENT_ID", "abc"}}));
  EXPECT_EQ(d.PortalClientId, "abc");
  EXPECT_EQ(d.LinkApiUrl, defaults::kLinkApiUrl);
  EXPECT_EQ(d.ScannerCredentials, "[]");
}

// The cases vary one part at a time: a port with a path, user information, a missing or different
// scheme, a missing host and a space. The empty value is rejected too, since a variable that is
// present but empty replaces the valid default.
TEST(Deployment, URLCheckNamesVariableAndValue) {
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"https://ca.site", true},
      {"http://127.0.0.2:8080/api", true},
      {"https://u:p@h.example/x", true},
      {"ca.site", false},
      {"ftp://ca.site", false},
      {"https://", false},
      {"", false},
      {"https://a b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Deployment d = LoadDeployment(fromMap({{"TREL_CA_URL", c.value}}));
    const base::Status st = CheckURLSetting(d, "TREL_CA_URL");
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().What(),
                "setting TREL_CA_URL is not a valid absolute URL: \"" + c.value + "\"");
    }
  }
  // An unknown setting name is an error as well, even when the deployment holds nothing but
  // defaults.
  EXPECT_FALSE(CheckURLSetting(LoadDeployment(fromMap({})), "TREL_NO_SUCH"));
}

TEST(Deployment, PlaceholderSettingNamesTheDefaultStillInUse) {
  const Deployment compiled = LoadDeployment(fromMap({}));
  EXPECT_EQ(PlaceholderSetting(compiled, "ca.trel.invalid"), "TREL_CA_URL");
  EXPECT_EQ(PlaceholderSetting(compiled, "inventory.trel.invalid"), "TREL_INVENTORY_URL");
  // Set to a host of its own, the setting is no longer the placeholder.
  const Deployment set = LoadDeployment(fromMap({{"TREL_CA_URL", "https://ca.site"}}));
  EXPECT_EQ(PlaceholderSetting(set, "ca.trel.invalid"), "");
  EXPECT_EQ(PlaceholderSetting(compiled, "ca.site"), "");
  EXPECT_EQ(PlaceholderSetting(compiled, "other.trel.invalid"), "");
}

// The documented defaults are the ones the records load when nothing is set.
TEST(Settings, DocumentedDefaultsAreTheLoadedOnes) {
  std::map<std::string, SettingDoc> docs;
  for (const SettingDoc& s : RecordSettings()) docs[s.variable] = s;
  ASSERT_EQ(docs.size(), 16u);
  const auto pre = LoadPreReq(fromMap({}));
  const auto dl = LoadDownloaderCfg(fromMap({}));
  const auto ingest = LoadIngestCfg(fromMap({}));
  EXPECT_EQ(docs["CA_URL"].fallback, pre->CaUrl);
  EXPECT_EQ(docs["KEY_URI"].fallback, pre->KeyUri);
  EXPECT_EQ(docs["DOWNLOAD_LINK_URL"].fallback, dl->DownloadLinkApiUrl);
  EXPECT_EQ(base::ParseDuration(docs["DOWNLOAD_RETRY_AT"].fallback), dl->DownloadRetryAt);
  EXPECT_EQ(docs["CONFIG_LINK_URL"].fallback, LoadConfigCfg(fromMap({}))->ConfigFileApiUrl);
  EXPECT_EQ(docs["INGEST_STATUS_API_URL"].fallback, ingest->IngestStatusApiUrl);
  EXPECT_EQ(docs["DOWNLOAD_RETRY_AT"].prefix, "DOWNLOAD");
  EXPECT_EQ(docs["DOLBY_PASSWORD"].prefix, "INGEST");
  EXPECT_EQ(docs["DOLBY_PASSWORD"].fallback, "");
  for (const SettingDoc& s : DeploymentSettings()) {
    SCOPED_TRACE(s.variable);
    EXPECT_TRUE(s.prefix.empty());
    EXPECT_FALSE(s.about.empty());
  }
  EXPECT_EQ(DeploymentSettings().at(0).fallback, defaults::kCaUrl);
}

// The device budget is at most 3 minutes unless a site sets it, and only a positive duration is
// taken.
TEST(Deployment, DeviceBudgetIsAPositiveDuration) {
  EXPECT_EQ(DeviceBudget(LoadDeployment(fromMap({}))), std::chrono::minutes(3));
  EXPECT_EQ(DeviceBudget(LoadDeployment(fromMap({{"TREL_DEVICE_BUDGET", "1.5s"}}))),
            std::chrono::milliseconds(1500));
  for (const char* bad : {"0s", "-1m", "3", "", "soon"}) {
    SCOPED_TRACE(bad);
    auto budget = DeviceBudget(LoadDeployment(fromMap({{"TREL_DEVICE_BUDGET", bad}})));
    ASSERT_FALSE(budget);
    EXPECT_EQ(
        budget.error().What(),
        std::string("setting TREL_DEVICE_BUDGET is not a positive duration: \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace trel::config
