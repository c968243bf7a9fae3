// The volume file requests, over the in-memory transport.
#include "tolvane/api/volumes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/request_cases.h"

namespace tolvane {
namespace {

TEST(Volumes, PathsInsideTheVolumeGoInTheQuery) {
  FakeTransport api;
  api.answer("GET /api/services/svc_1/volumes/vol%2F1/files?path=%2Fdata%2Fa+b", 200,
             R"({"path":"/data/a b","writable":true,"files":[{"name":"x","size":3}]})");
  api.answer("POST /api/services/svc_1/volumes/vol%2F1/file?path=%2Fup", 200, "{}");
  const Client c = fakeClient(api);
  auto listing = listVolumeFiles(c, "svc_1", "vol/1", "/data/a b");
  ASSERT_TRUE(listing) << listing.error().text();
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].size, 3);

  bool given = false;
  auto once = [&given](char* buf, size_t) -> Result<size_t> {
    if (given)
      return size_t{0};
    given = true;
    buf[0] = 'z';
    return size_t{1};
  };
  ASSERT_TRUE(uploadVolumeFile(c, "svc_1", "vol/1", "/up", "n.txt", once));
  const auto sent = api.requests().back();
  EXPECT_NE(sent.body.find("filename=\"n.txt\""), std::string::npos);
}

TEST(Volumes, ARefusedDownloadWritesNothingAndNamesTheStatus) {
  FakeTransport api;
  api.answer("GET /api/services/svc_1/volumes/v1/file?path=%2Fsecret", 403,
             R"({"error":"forbidden"})");
  api.answer("GET /api/services/svc_1/volumes/v1/file?path=%2Fok", 200, "bytes");
  const Client c = fakeClient(api);
  std::string got;
  auto sink = [&got](const char* data, size_t n) -> Status {
    got.append(data, n);
    return {};
  };
  auto st = downloadVolumeFile(c, "svc_1", "v1", "/secret", sink);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "download failed (HTTP 403)");
  EXPECT_EQ(got, "");
  ASSERT_TRUE(downloadVolumeFile(c, "svc_1", "v1", "/ok", sink));
  EXPECT_EQ(got, "bytes");
}

}  // namespace
}  // namespace tolvane
