#include "auth/authenticate.hpp"

#include <unistd.h>

#include "auth/key_file.hpp"
#include "varrow/ca_client.hpp"
#include "varrow/http_client.hpp"
#include "varrow/keys.hpp"
#include "varrow/library.hpp"

namespace trel::auth {
namespace {

// A new key, written to `keyPath`; returns the text written.
base::Result<std::string> createKeyFile(const log::Logger& logger, const std::string& keyPath) {
  logger.Info("Private key file does not exist or is empty, generating new key",
              {{"keyPath", keyPath}});
  auto key = varrow::NewPrivateKey();
  if (!key) {
    logger.Error("Failed to generate new private key", {{"error", key.error()}});
    return base::Fail(key.error());
  }
  auto text = key->MarshalText();
  if (!text) {
    logger.Error("Failed to marshal new private key", {{"error", text.error()}});
    return base::Fail(text.error());
  }
  if (auto st = WriteKeyFileAtomically(keyPath, *text); !st) {
    logger.Error("Failed to write new private key to file",
                 {{"keyPath", keyPath}, {"error", st.error()}});
    return base::Fail(st.error());
  }
  logger.Info("Generated and saved new private key", {{"keyPath", keyPath}});
  return text;
}

base::Result<varrow::PrivateKey> loadKey(const log::Logger& logger, const std::string& keyPath) {
  auto content = ReadKeyFile(keyPath);
  if (!content) {
    logger.Error("Failed to read private key file",
                 {{"keyPath", keyPath}, {"error", content.error()}});
    return base::Fail(content.error());
  }
  std::string text;
  if (!content->has_value() || (*content)->empty()) {
    TREL_TRY_ASSIGN(auto created, createKeyFile(logger, keyPath));
    text = std::move(created);
  } else {
    logger.Info("Private key file read successfully", {{"keyPath", keyPath}});
    text = std::move(**content);
  }
  varrow::PrivateKey key;
  if (auto st = key.UnmarshalText(text); !st) {
    logger.Error("Failed to unmarshal private key", {{"error", st.error()}});
    return base::Fail(st.error());
  }
  return key;
}

}  // namespace

base::Result<std::shared_ptr<const helpers::http::Client>> AuthenticateClient(
    const base::Context& ctx, const log::Logger& logger, const config::PreReq& prereq,
    const std::string& keyPath) {
  logger.Info("Starting client authentication", {{"keyPath", keyPath}});
  logger.Info("App user ID and group ID", {{"userID", ::getuid()}, {"groupID", ::getgid()}});
  TREL_TRY_ASSIGN(auto key, loadKey(logger, keyPath));
  auto space = varrow::GetNamespace(ctx, prereq.CaUrl);
  if (!space) {
    logger.Error("Error fetching namespace", {{"CaUrl", prereq.CaUrl}, {"error", space.error()}});
    return base::Fail(space.error());
  }
  varrow::SetLogger(logger);
  logger.Info("Client ID for authentication", {{"ClientID", key.UUID(*space).String()}});
  auto client = varrow::HTTPClient(prereq.CaUrl, key);
  if (!client) {
    logger.Error("Failed to create HTTP client", {{"error", client.error()}});
    return base::Fail(client.error());
  }
  logger.Info("Client authentication successful");
  return client;
}

}  // namespace trel::auth
