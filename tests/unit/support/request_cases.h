// A table of the requests the API layer's functions send: each call, against a fake that
// answers its route with "{}", must send exactly that one request with exactly that body.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fake_transport.h"
#include "tolvane/api/client.h"

namespace tolvane {

// A client of the fake platform.
inline Client fakeClient(const FakeTransport& api) {
  return Client("https://api.example.test", "tlv_a").withTransport(api);
}

struct RequestCase {
  std::string route, body;  // "METHOD /path?query", the whole body ("" for none)
  std::function<Status(const Client&)> call;
};

inline void expectRequests(const std::vector<RequestCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.route);
    FakeTransport api;
    api.answer(tc.route, 200, "{}");
    auto st = tc.call(fakeClient(api));
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(api.routes(), std::vector<std::string>{tc.route});
    EXPECT_EQ(api.requests()[0].body, tc.body);
  }
}

}  // namespace tolvane
