// The HTTP server under the emulator: it reads each request, hands it to one handler as the
// emulator's own Request and sends the Response back. The HTTP library lives behind it, in
// http_server.cpp alone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http.h"

namespace emulator {

class HttpServer {
 public:
  // `reader` is the body still unread on a streamed route, null on every other request.
  using Handler = std::function<void(const Request&, Response&, const BodyReader* reader)>;

  // Every request goes to `handler`. A POST to one of `streamed_posts` (paths whose segments
  // are literals or {name}) reaches it with its body unread, so the handler can take it
  // piece by piece.
  HttpServer(Handler handler, const std::vector<std::string>& streamed_posts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1 on this port (0: any free one); the bound port, or -1.
  int bind(int port);
  // Serves on the bound socket until stop(); connections made before it wait in the queue.
  void listen();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace emulator
