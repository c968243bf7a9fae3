// The support requests, over the in-memory transport.
#include "tolvane/api/support.h"

#include <gtest/gtest.h>

#include "support/request_cases.h"

namespace tolvane {
namespace {

TEST(Tickets, FiltersAndIdsStayInTheirPlace) {
  FakeTransport api;
  api.answer("GET /api/tickets", 200, "[]");
  api.answer("GET /api/tickets?department=billing&status=open", 200, R"([{"id":"t1"}])");
  api.answer("GET /api/tickets/a%2F..%2Fb", 200,
             R"({"ticket":{"id":"t1"},"replies":[{"id":"r1","user_id":"u1"},{"id":"r2"}]})");
  api.answer("POST /api/tickets", 200, R"({"id":"t2","department":"general"})");
  const Client c = fakeClient(api);

  auto all = listTickets(c, "", "");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_TRUE(all->empty());
  auto some = listTickets(c, "billing", "open");
  ASSERT_TRUE(some) << some.error().text();
  ASSERT_EQ(some->size(), 1u);

  auto d = getTicket(c, "a/../b");
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->replies.size(), 2u);
  EXPECT_TRUE(d->replies[0].userId);
  EXPECT_FALSE(d->replies[1].userId);

  ASSERT_TRUE(createTicket(c, {"Down", "It is down", "", "", std::nullopt}));
  ASSERT_TRUE(createTicket(c, {"Down", "It is down", "technical", "high", "svc_1"}));
  const auto sent = api.requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3].body,
            R"({"department":"","message":"It is down","priority":"","subject":"Down"})");
  EXPECT_EQ(sent[4].body, R"({"department":"technical","message":"It is down","priority":"high",)"
                          R"("service_id":"svc_1","service_type":"service","subject":"Down"})");
}

}  // namespace
}  // namespace tolvane
