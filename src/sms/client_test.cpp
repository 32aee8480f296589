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

// A driver that offers nothing: every operation it does not override fails with
// ErrNotImplemented, Close succeeds, and its model is the one it was made with.
TEST(SmsClient, WhatADriverDoesNotOfferIsNotImplemented) {
  Client bare(ServerModel::ServerModelGDC);
  const base::Context ctx = base::Context::Background();
  EXPECT_EQ(bare.GetServerModel(), ServerModel::ServerModelGDC);
  EXPECT_TRUE(bare.Close());
  const std::vector<base::Error> errors = {
      bare.EnumerateIngestableEntities(ctx, {}, {}).error(),
      bare.FetchLog(ctx, {}).error(),
      bare.GetCertificates(ctx, CertificateType::CertificateTypeSHA256).error(),
      bare.GetInfo(ctx).error(),
      bare.GetIngestStatus(ctx, "j").error(),
      bare.GetPlaybackStatus(ctx).error(),
      bare.IngestEntity(ctx, {}).error(),
      bare.IngestXML(ctx, "kdm", "").error(),
      bare.ListCPLs(ctx).error(),
      bare.CancelIngest(ctx, "j").error(),
      bare.SuspendIngest(ctx, "j").error(),
      bare.ResumeIngest(ctx, "j").error(),
  };
  for (const base::Error& e : errors) {
    EXPECT_TRUE(base::Is(e, ErrNotImplemented));
    EXPECT_EQ(e.What(), "method not implemented");
  }
}

// Cancel, Suspend and Resume reach the driver's one ingest-control operation with their own verb.
TEST(SmsClient, IngestControlsReachOneOperation) {
  struct Recorder : Client {
    Recorder() : Client(ServerModel::ServerModelDolby) {}
    std::vector<std::pair<IngestControl, IngestID>> calls;

   protected:
    base::Status ControlIngest(const base::Context&, IngestControl control,
                               const IngestID& id) override {
      calls.emplace_back(control, id);
      return base::Ok();
    }
  } driver;
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(driver.CancelIngest(ctx, "a"));
  ASSERT_TRUE(driver.SuspendIngest(ctx, "b"));
  ASSERT_TRUE(driver.ResumeIngest(ctx, "c"));
  EXPECT_EQ(driver.calls,
            (std::vector<std::pair<IngestControl, IngestID>>{{IngestControl::Cancel, "a"},
                                                             {IngestControl::Suspend, "b"},
                                                             {IngestControl::Resume, "c"}}));
}

}  // namespace
}  // namespace trel::sms
