// Errors are values: every fallible function returns Result<T> or Status, and only main
// decides the exit status. An Error carries its full text, an optional typed payload (for
// callers that need, say, the HTTP status) and the cause it wraps.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace tolvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error with a typed payload that errorAs<T> can find later.
  template <class T>
  static Error withPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.payload_ = std::make_shared<const std::any>(std::move(payload));
    return e;
  }

  // "prefix" + cause's text, keeping the cause in the chain ("pack source: %w").
  static Error wrap(const std::string& prefix, const Error& cause) {
    Error e(prefix + cause.text());
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // A text of the caller's choosing around the cause, which stays in the chain.
  static Error wrapText(std::string text, const Error& cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* as() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->payload_) {
        if (const T* p = std::any_cast<T>(e->payload_.get()))
          return p;
      }
    }
    return nullptr;
  }

 private:
  std::string text_;
  std::shared_ptr<const std::any> payload_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
const T* errorAs(const Error& err) {
  return err.as<T>();
}

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string text) {
  return tl::unexpected(Error(std::move(text)));
}
inline tl::unexpected<Error> fail(Error err) {
  return tl::unexpected(std::move(err));
}
inline tl::unexpected<Error> failWrap(const std::string& prefix, const Error& cause) {
  return tl::unexpected(Error::wrap(prefix, cause));
}

}  // namespace tolvane

// TRY(expr): return the error of a Status/Result expression to the caller.
#define TOLVANE_CONCAT_(a, b) a##b
#define TOLVANE_CONCAT(a, b) TOLVANE_CONCAT_(a, b)
#define TRY(expr)                                              \
  do {                                                         \
    auto&& try_result_ = (expr);                               \
    if (!try_result_)                                          \
      return ::tl::unexpected(std::move(try_result_).error()); \
  } while (0)
// TRY_ASSIGN(auto x, expr): declare x from the value of a Result, or return its error.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(TOLVANE_CONCAT(try_tmp_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)             \
  auto tmp = (expr);                                 \
  if (!tmp)                                          \
    return ::tl::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
