// Shared libraries that only some commands need (the HTTP transport, the archive writer,
// the hash) are opened the first time one of those commands needs them, not by the loader
// at start: a local command then starts as fast as a plain binary, and the program stays
// one file that replaces itself on upgrade.
#pragma once

#include "core/error.h"

namespace tolvane {

// An opened shared library. It is never closed: the function tables bound from it live as
// long as the program, and libraries such as libcurl register exit handlers of their own.
class DynLib {
 public:
  // dlopen(soname, RTLD_NOW | RTLD_LOCAL). On failure the error reads
  // "cannot load SONAME: <reason from the dynamic loader>".
  static Result<DynLib> open(const char* soname);

  // Looks name up and stores it in fn with the caller's type, normally decltype(&name)
  // from the library's own header (a variadic function keeps its variadic type). A
  // missing symbol fails like a missing library: "cannot load SONAME: <reason>".
  template <class Fn>
  Status bind(Fn*& fn, const char* name) const {
    TRY_ASSIGN(void* p, symbol(name));
    fn = reinterpret_cast<Fn*>(p);
    return {};
  }

  const char* soname() const { return soname_; }

 private:
  DynLib(void* handle, const char* soname) : handle_(handle), soname_(soname) {}
  Result<void*> symbol(const char* name) const;

  void* handle_;
  const char* soname_;
};

}  // namespace tolvane

// A table of functions bound from one library, each typed from the library's own header.
// LIST(X) names each entry as X(symbol, member):
//
//   #define ZLIB_FUNCTIONS(X) X(deflate, deflate) X(crc32, crc32)
//   TOLVANE_DYNLIB_TABLE(ZlibApi, zlibLoaded, "libz.so.1", ZLIB_FUNCTIONS)
//
// declares `struct ZlibApi` with one pointer per entry and defines
// `const Result<ZlibApi>& zlibLoaded()`, which opens the library and binds every entry on
// its first call, by whichever thread comes first; a failure is kept and returned on every
// call. Use it inside an unnamed namespace.
#define TOLVANE_DYNLIB_MEMBER(symbol, member) decltype(&::symbol) member = nullptr;
#define TOLVANE_DYNLIB_BIND(symbol, member) TRY(lib.bind(api.member, #symbol));
#define TOLVANE_DYNLIB_TABLE(Api, loaded, soname, LIST)                          \
  struct Api {                                                                   \
    LIST(TOLVANE_DYNLIB_MEMBER)                                                  \
  };                                                                             \
  const ::tolvane::Result<Api>& loaded() {                                       \
    static const ::tolvane::Result<Api> table = []() -> ::tolvane::Result<Api> { \
      TRY_ASSIGN(::tolvane::DynLib lib, ::tolvane::DynLib::open(soname));        \
      Api api;                                                                   \
      LIST(TOLVANE_DYNLIB_BIND)                                                  \
      return api;                                                                \
    }();                                                                         \
    return table;                                                                \
  }
