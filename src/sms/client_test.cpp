/*
 * Pins the text forms of the enumerations, including values outside them, and the identity of the
 * error sentinels.
 */
#include "sms/client.hpp"

#include <gtest/gtest.h>

namespace trel::sms {
namespace {

TEST(SmsEnums, StringForms) {
  EXPECT_EQ(String(ServerModel::ServerModelDolby), "ServerModelDolby");
  EXPECT_EQ(String(static_cast<ServerModel>(7)), "ServerModel(7)");
  EXPECT_EQ(String(CertificateType::CertificateTypeSHA256), "CertificateTypeSHA256");
  EXPECT_EQ(String(static_cast<CertificateType>(2)), "CertificateType(2)");
  EXPECT_EQ(String(LogSource::LogSourceSM), "LogSourceSM");
  // A declared enumerator, yet it has no name in String and prints as a number.
  EXPECT_EQ(String(LogSource::LogSourceSMS), "LogSource(1)");
}

TEST(SmsErrors, SentinelsKeepTheirIdentityThroughWrapping) {
  const base::Error wrapped = base::Errorf("error getting cpls: {}", ErrNoContent);
  EXPECT_TRUE(base::Is(wrapped, ErrNoContent));
  EXPECT_FALSE(base::Is(wrapped, ErrNotFound));
  // Same text but a separately made error, so it must not match.
  EXPECT_FALSE(base::Is(base::Error::New("no content"), ErrNoContent));
  EXPECT_EQ(ErrCertificateNotAvailable.What(), "playback server certificate not available");
}

}  // namespace
}  // namespace trel::sms
