// The transport and the API client against local servers: credentials and redirects,
// headers, streamed uploads and streamed downloads.
#include "tolvane/core/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tolvane/core/api.h"

namespace tolvane {
namespace {

class LocalServer {
 public:
  LocalServer() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() is a no-op until the loop runs, so wait for it before handing the server out.
    while (!srv_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    srv_.stop();
    thread_.join();
  }
  httplib::Server& srv() { return srv_; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Http, AuthorizationNeverFollowsARedirectToAnotherHost) {
  LocalServer a, b;
  std::mutex mu;
  std::vector<std::string> seen;  // "server:path:authorization"
  auto record = [&](const char* who, const httplib::Request& r) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(std::string(who) + ":" + r.path + ":" + r.get_header_value("Authorization"));
  };
  a.srv().Get("/api/same", [&](const httplib::Request& r, httplib::Response& w) {
    record("a", r);
    w.set_redirect("/api/final");
  });
  a.srv().Get("/api/final", [&](const httplib::Request& r, httplib::Response& w) {
    record("a", r);
    w.set_content(R"({"ok":true})", "application/json");
  });
  std::string other = b.url("localhost") + "/api/final";
  a.srv().Get("/api/away", [&](const httplib::Request& r, httplib::Response& w) {
    record("a", r);
    w.set_redirect(other);
  });
  b.srv().Get("/api/final", [&](const httplib::Request& r, httplib::Response& w) {
    record("b", r);
    w.set_content(R"({"ok":true})", "application/json");
  });

  Client c(a.url(), "tlv_secret");
  nlohmann::json out;
  ASSERT_TRUE(c.get("/api/same", &out));
  ASSERT_TRUE(c.get("/api/away", &out));
  EXPECT_EQ(out, (nlohmann::json{{"ok", true}}));
  std::vector<std::string> want = {
      "a:/api/same:Bearer tlv_secret", "a:/api/final:Bearer tlv_secret",  // same host keeps it
      "a:/api/away:Bearer tlv_secret", "b:/api/final:",  // another host never sees it
  };
  EXPECT_EQ(seen, want);
}

TEST(Http, HeadersFollowTheConventions) {
  LocalServer s;
  std::mutex mu;
  httplib::Headers got;
  s.srv().Post("/api/x", [&](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard<std::mutex> lk(mu);
    got = r.headers;
    w.set_content(r.body, "application/json");
  });
  s.srv().Get("/api/x", [&](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard<std::mutex> lk(mu);
    got = r.headers;
    w.status = 204;
  });
  Client anon(s.url(), "");
  nlohmann::json body = {{"b", "<x>"}, {"a", 1}};
  nlohmann::json out;
  ASSERT_TRUE(anon.post("/api/x", &body, &out));
  EXPECT_EQ(out, body);
  EXPECT_EQ(got.count("Authorization"), 0u);
  EXPECT_EQ(got.find("Content-Type")->second, "application/json");

  Client authed(s.url(), "tlv_t");
  ASSERT_TRUE(authed.get("/api/x", &out));
  EXPECT_EQ(got.find("Authorization")->second, "Bearer tlv_t");
  EXPECT_EQ(got.count("Content-Type"), 0u);

  // A POST without a body (start, stop, restart) still states its empty length.
  ASSERT_TRUE(authed.post("/api/x", nullptr, nullptr));
  EXPECT_EQ(got.count("Content-Type"), 0u);
  ASSERT_EQ(got.count("Content-Length"), 1u);
  EXPECT_EQ(got.find("Content-Length")->second, "0");
}

TEST(Http, TransportErrorsReadLikeGo) {
  LocalServer s;
  std::string base = s.url();
  s.srv().stop();  // nothing listens any more
  Client c(base, "");
  nlohmann::json out;
  auto st = c.get("/api/auth/me", &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("Get \"" + base + "/api/auth/me\": ", 0), 0u)
      << st.error().text();
  EXPECT_EQ(errorAs<ApiError>(st.error()), nullptr);
}

// A proxy from the environment carries requests to other hosts, never those to this machine.
TEST(Http, LoopbackRequestsBypassTheEnvironmentProxy) {
  LocalServer target, proxy;
  std::mutex mu;
  std::vector<std::string> proxied;
  proxy.srv().set_pre_routing_handler([&](const httplib::Request& r, httplib::Response&) {
    std::lock_guard lk(mu);
    proxied.push_back(r.get_header_value("Host"));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  target.srv().Get("/ok", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("direct", "text/plain");
  });
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  for (const std::string host : {"127.0.0.1", "localhost", "LocalHost"}) {
    HttpRequest req;
    req.method = "GET";
    req.url = target.url(host) + "/ok";
    auto r = httpDo(req);
    ASSERT_TRUE(r) << host << ": " << r.error().text();
    EXPECT_EQ(r->status, 200) << host;
    EXPECT_EQ(r->body, "direct") << host;
  }
  HttpRequest away;
  away.method = "GET";
  away.url = "http://elsewhere.invalid/ok";
  (void)httpDo(away);
  ::unsetenv("http_proxy");
  std::lock_guard lk(mu);
  EXPECT_EQ(proxied, std::vector<std::string>{"elsewhere.invalid"});
}

TEST(Http, MultipartUploadStreamsChunked) {
  LocalServer s;
  std::mutex mu;
  std::string fileContent, fileName, field, transferEncoding;
  s.srv().Post("/api/up", [&](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard<std::mutex> lk(mu);
    transferEncoding = r.get_header_value("Transfer-Encoding");
    auto f = r.get_file_value("file");
    fileContent = f.content;
    fileName = f.filename;
    field = r.get_file_value("name").content;
    w.set_content(R"({"id":"svc_1"})", "application/json");
  });
  // 3 MiB produced piece by piece: the client never holds it whole.
  const size_t total = 3 << 20;
  size_t produced = 0;
  ByteSource src = [&](char* buf, size_t max) -> Result<size_t> {
    size_t k = std::min(max, total - produced);
    for (size_t i = 0; i < k; ++i)
      buf[i] = static_cast<char>((produced + i) % 251);
    produced += k;
    return k;
  };
  Client c(s.url(), "tlv_t");
  nlohmann::json out;
  ASSERT_TRUE(c.uploadForm("/api/up", {{"name", "my app"}}, "file", "src.tgz", src, &out));
  EXPECT_EQ(out["id"], "svc_1");
  EXPECT_EQ(transferEncoding, "chunked");
  EXPECT_EQ(fileName, "src.tgz");
  EXPECT_EQ(field, "my app");
  ASSERT_EQ(fileContent.size(), total);
  for (size_t i = 0; i < total; i += 4099)
    ASSERT_EQ(fileContent[i], static_cast<char>(i % 251));
}

TEST(Http, UploadSourceErrorFailsTheRequest) {
  LocalServer s;
  s.srv().Post("/api/up", [&](const httplib::Request&, httplib::Response& w) {
    w.set_content("{}", "application/json");
  });
  ByteSource src = [](char*, size_t) -> Result<size_t> {
    return fail("read src.tgz: input/output error");
  };
  Client c(s.url(), "");
  auto st = c.uploadForm("/api/up", {}, "file", "src.tgz", src, nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("read src.tgz: input/output error"), std::string::npos)
      << st.error().text();
}

TEST(Http, SinkGetsOnlySuccessfulBodies) {
  LocalServer s;
  s.srv().Get("/api/file", [&](const httplib::Request& r, httplib::Response& w) {
    if (r.has_param("missing")) {
      w.status = 404;
      w.set_content(R"({"error":"no such file"})", "application/json");
      return;
    }
    w.set_content(std::string(100000, 'z'), "application/octet-stream");
  });
  Client c(s.url(), "");
  size_t sunk = 0;
  auto sink = [&](const char*, size_t n) -> Status {
    sunk += n;
    return {};
  };
  auto ok = c.doRequest("GET", "/api/file", nullptr, "", sink);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(sunk, 100000u);
  EXPECT_TRUE(ok->body.empty());

  sunk = 0;
  auto missing = c.doRequest("GET", "/api/file?missing=1", nullptr, "", sink);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(sunk, 0u);
  EXPECT_EQ(readResponse(*missing, nullptr).error().text(), "no such file (HTTP 404)");
}

}  // namespace
}  // namespace tolvane
