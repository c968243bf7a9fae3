#include "core/dynlib.h"

#include <dlfcn.h>

#include <string>

namespace tolvane {

namespace {

Error loadError(const char* soname) {
  const char* why = ::dlerror();
  return Error(std::string("cannot load ") + soname + ": " +
               (why != nullptr ? why : "unknown error"));
}

}  // namespace

Result<DynLib> DynLib::open(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr)
    return fail(loadError(soname));
  return DynLib(h, soname);
}

Result<void*> DynLib::symbol(const char* name) const {
  ::dlerror();  // the reason reported is then this lookup's own
  void* p = ::dlsym(handle_, name);
  if (p == nullptr)
    return fail(loadError(soname_));
  return p;
}

}  // namespace tolvane
