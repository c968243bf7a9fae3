// The sign-in requests, over the in-memory transport.
#include "tolvane/api/auth.h"

#include <gtest/gtest.h>

#include "support/fake_transport.h"

namespace tolvane {
namespace {

// The waits come as whatever number the server wrote: a fraction or a figure past any
// integer type must reach the caller, which bounds them, rather than read as absent.
TEST(DeviceLogin, KeepsTheServersNumbersOfSeconds) {
  FakeTransport api;
  api.answer("POST /api/auth/cli/device", 200,
             R"({"device_code":"dc","user_code":"AB-CD","verification_url":"https://x.test/a",)"
             R"("expires_in":1e300,"interval":2.5})");
  api.answer("POST /api/auth/cli/device/token", 200, R"({"status":"pending","interval":7})");
  const Client c = Client("https://api.example.test", "").withTransport(api);

  auto start = startDeviceLogin(c, "laptop");
  ASSERT_TRUE(start) << start.error().text();
  EXPECT_EQ(start->deviceCode, "dc");
  EXPECT_EQ(start->verificationURL, "https://x.test/a");
  EXPECT_EQ(start->expiresIn, 1e300);
  EXPECT_EQ(start->interval, 2.5);

  auto poll = pollDeviceLogin(c, start->deviceCode);
  ASSERT_TRUE(poll) << poll.error().text();
  EXPECT_EQ(poll->status, "pending");
  EXPECT_EQ(poll->interval, 7);

  const auto sent = api.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"name":"laptop"})");
  EXPECT_EQ(sent[1].body, R"({"device_code":"dc"})");
}

}  // namespace
}  // namespace tolvane
