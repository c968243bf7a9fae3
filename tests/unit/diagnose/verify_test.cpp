// VerifyURL against local servers: the redirect policy, retries of server errors, the body
// cap, the header it sends, and the cases where no request goes out.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnose/diagnose.h"

namespace diagnose {
namespace {

using std::chrono::milliseconds;

class LocalServer {
 public:
  LocalServer() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running())
      std::this_thread::sleep_for(milliseconds(1));
  }
  ~LocalServer() { stop(); }
  void stop() {
    srv_.stop();
    if (thread_.joinable())
      thread_.join();
  }
  httplib::Server& srv() { return srv_; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }

  // Counts requests per path, and what User-Agent each came with.
  void record(const httplib::Request& r) {
    std::lock_guard<std::mutex> lk(mu_);
    ++hits_[r.path];
    agents_.push_back(r.get_header_value("User-Agent"));
  }
  int hits(const std::string& path) {
    std::lock_guard<std::mutex> lk(mu_);
    return hits_[path];
  }
  std::vector<std::string> agents() {
    std::lock_guard<std::mutex> lk(mu_);
    return agents_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
  std::vector<std::string> agents_;
};

// Options that record the waits instead of sleeping.
struct FakeClock {
  std::vector<milliseconds> waits;
  std::function<void()> onWait;
  VerifyOptions options(milliseconds timeout = milliseconds(5000)) {
    VerifyOptions o;
    o.requestTimeout = timeout;
    o.sleep = [this](milliseconds d) {
      waits.push_back(d);
      if (onWait)
        onWait();
    };
    return o;
  }
};

TEST(VerifyURL, FollowsRedirectsOnTheSameHostOnly) {
  LocalServer a, b;  // both on 127.0.0.1, different ports
  auto page = [](LocalServer& s, const char* title) {
    return [&s, title](const httplib::Request& r, httplib::Response& w) {
      s.record(r);
      w.set_content(std::string("<title>") + title + "</title>", "text/html");
    };
  };
  a.srv().Get("/final", page(a, "A"));
  a.srv().Get("/health check", page(a, "Spaced"));
  b.srv().Get("/final", page(b, "B"));
  a.srv().Get("/relative", [&](const httplib::Request& r, httplib::Response& w) {
    a.record(r);
    w.set_redirect("/final");
  });
  a.srv().Get("/other-port", [&](const httplib::Request& r, httplib::Response& w) {
    a.record(r);
    w.set_redirect(b.url() + "/final", 301);
  });
  a.srv().Get("/other-host", [&](const httplib::Request& r, httplib::Response& w) {
    a.record(r);
    w.set_redirect(b.url("localhost") + "/final", 307);
  });
  const std::string upper = a.url("LOCALHOST");
  a.srv().Get("/case", [&](const httplib::Request& r, httplib::Response& w) {
    a.record(r);
    w.set_redirect(a.url("localhost") + "/final");
  });

  FakeClock clock;
  struct Case {
    std::string url;
    int status;
    std::string title;
  };
  const std::vector<Case> cases = {
      {a.url() + "/relative", 200, "A"},
      {a.url() + "/health check", 200, "Spaced"},  // the blank goes out encoded
      {a.url() + "/other-port", 200, "B"},         // the port does not count
      {upper + "/case", 200, "A"},                 // nor the letter case
      {a.url() + "/other-host", 307, ""},          // the redirect itself is the answer
  };
  for (const auto& c : cases) {
    Verification v = VerifyURL(c.url, 1, clock.options());
    EXPECT_TRUE(v.checked) << c.url;
    EXPECT_TRUE(v.ok) << c.url;
    EXPECT_EQ(v.statusCode, c.status) << c.url << ": " << v.error;
    EXPECT_EQ(v.title, c.title) << c.url;
    EXPECT_EQ(v.url, c.url);
  }
  EXPECT_EQ(b.hits("/final"), 1);  // only from /other-port
  // Every request of every chain says who asks.
  for (const auto& ua : a.agents())
    EXPECT_EQ(ua, "tolvane-deploy-check/1");
  EXPECT_EQ(b.agents(), std::vector<std::string>{"tolvane-deploy-check/1"});
}

TEST(VerifyURL, StopsARedirectChainAtFiveRequests) {
  LocalServer s;
  s.srv().Get(R"(/hop/(\d+))", [&](const httplib::Request& r, httplib::Response& w) {
    s.record(r);
    w.set_redirect("/hop/" + std::to_string(std::stoi(r.matches[1]) + 1));
  });
  FakeClock clock;
  Verification v = VerifyURL(s.url() + "/hop/1", 1, clock.options());
  EXPECT_EQ(v.statusCode, 302) << v.error;
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(s.hits("/hop/5"), 1);
  EXPECT_EQ(s.hits("/hop/6"), 0);
}

TEST(VerifyURL, RetriesServerErrorsOnly) {
  LocalServer s;
  std::atomic<int> calls{0};
  s.srv().Get("/flaky", [&](const httplib::Request&, httplib::Response& w) {
    w.status = ++calls <= 2 ? 503 : 200;
    w.set_content("<title>Ready</title><p>Hello</p>", "text/html");
  });
  s.srv().Get("/down", [&](const httplib::Request& r, httplib::Response& w) {
    s.record(r);
    w.status = 503;
    w.set_content("Service Unavailable", "text/plain");
  });
  s.srv().Get("/missing", [&](const httplib::Request& r, httplib::Response& w) {
    s.record(r);
    std::this_thread::sleep_for(milliseconds(30));
    w.status = 404;
  });
  const std::vector<milliseconds> two = {milliseconds(4000), milliseconds(4000)};

  FakeClock flaky;
  Verification v = VerifyURL(s.url() + "/flaky", 4, flaky.options());
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.statusCode, 200);
  EXPECT_EQ(v.title, "Ready");
  EXPECT_EQ(v.snippet, "Hello");
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(flaky.waits, two);

  FakeClock down;
  v = VerifyURL(s.url() + "/down", 3, down.options());
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.statusCode, 503);
  EXPECT_EQ(v.error, "");
  EXPECT_EQ(v.snippet, "Service Unavailable");
  EXPECT_EQ(s.hits("/down"), 3);
  EXPECT_EQ(down.waits, two);

  // A client error is an answer: the app is up.
  FakeClock missing;
  v = VerifyURL(s.url() + "/missing", 4, missing.options());
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.statusCode, 404);
  EXPECT_GE(v.latencyMS, 30);
  EXPECT_EQ(s.hits("/missing"), 1);
  EXPECT_TRUE(missing.waits.empty());
}

TEST(VerifyURL, KeepsTheLastAnswerAndTheLastFailure) {
  LocalServer s;
  s.srv().Get("/", [&](const httplib::Request&, httplib::Response& w) {
    w.status = 502;
    w.set_content("<title>Bad Gateway</title>", "text/html");
  });
  const std::string base = s.url();
  FakeClock clock;
  clock.onWait = [&] { s.stop(); };  // nothing answers after the first attempt
  Verification v = VerifyURL(base + "/", 2, clock.options());
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.statusCode, 502);
  EXPECT_EQ(v.title, "Bad Gateway");
  EXPECT_EQ(v.error.rfind("Get \"" + base + "/\": ", 0), 0u) << v.error;
}

TEST(VerifyURL, ReadsAtMost64KiBOfABody) {
  LocalServer s;
  // A title beyond the first 64 KiB is never seen.
  const std::string padding(64 * 1024, 'a');
  s.srv().Get("/big", [&](const httplib::Request&, httplib::Response& w) {
    w.set_content(padding + "<title>Late</title>", "text/html");
  });
  // A body that never ends: the check must not wait for it.
  std::atomic<size_t> sent{0};
  s.srv().Get("/endless", [&](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/html", [&](size_t, httplib::DataSink& sink) {
      static const std::string chunk = "<title>Stream</title>" + std::string(16 * 1024, 'z');
      if (!sink.write(chunk.data(), chunk.size()))
        return false;
      sent += chunk.size();
      return true;
    });
  });
  FakeClock clock;
  Verification v = VerifyURL(s.url() + "/big", 1, clock.options());
  EXPECT_EQ(v.statusCode, 200);
  EXPECT_EQ(v.title, "");
  EXPECT_EQ(v.snippet, padding.substr(0, 240) + "…");

  v = VerifyURL(s.url() + "/endless", 1, clock.options(milliseconds(3000)));
  EXPECT_TRUE(v.ok) << v.error;
  EXPECT_EQ(v.statusCode, 200);
  EXPECT_EQ(v.title, "Stream");
}

TEST(VerifyURL, OneTimeLimitCoversTheRedirects) {
  LocalServer s;
  s.srv().Get(R"(/slow/(\d+))", [&](const httplib::Request& r, httplib::Response& w) {
    std::this_thread::sleep_for(milliseconds(150));
    w.set_redirect("/slow/" + std::to_string(std::stoi(r.matches[1]) + 1));
  });
  FakeClock clock;
  // Each hop fits the limit, the chain of five does not.
  Verification v = VerifyURL(s.url() + "/slow/1", 1, clock.options(milliseconds(400)));
  EXPECT_EQ(v.statusCode, 0);
  EXPECT_NE(v.error.find("context deadline exceeded"), std::string::npos) << v.error;
}

TEST(VerifyURL, WhenNoRequestIsMade) {
  FakeClock clock;
  for (const char* url : {"", "  \n"}) {
    Verification v = VerifyURL(url, 4, clock.options());
    EXPECT_FALSE(v.checked);
    EXPECT_EQ(v.url, "");
    EXPECT_EQ(v.reason, "no public URL (private or TCP service)");
    EXPECT_EQ(
        tolvane::encodeRecord(v, {true, ""}),
        R"j({"checked":false,"ok":false,"reason":"no public URL (private or TCP service)"})j");
  }
  // A URL no request can be built for is not retried.
  Verification v = VerifyURL("http://web app.tolvane.app/", 4, clock.options());
  EXPECT_TRUE(v.checked);
  EXPECT_EQ(v.error, R"(parse "http://web app.tolvane.app/": invalid character " " in host name)");
  EXPECT_TRUE(clock.waits.empty());
}

TEST(VerifyURL, AURLWithoutSchemeGoesOverHTTPS) {
  LocalServer s;  // speaks plain HTTP, so the TLS handshake fails
  s.srv().Get("/", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("hi", "text/plain");
  });
  const std::string hostPort = s.url().substr(std::string("http://").size());
  FakeClock clock;
  Verification v = VerifyURL("  " + hostPort + "  ", 1, clock.options());
  EXPECT_TRUE(v.checked);
  EXPECT_EQ(v.url, "https://" + hostPort);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.error.rfind("Get \"https://" + hostPort + "\": ", 0), 0u) << v.error;
}

}  // namespace
}  // namespace diagnose
