// Every throw passes here first, so that a later panic report has the stack of the throw itself.
// Kept apart from other code: the signature must match the compiler's own declaration.
#include <dlfcn.h>

namespace zvr::desktop {
void remember_throw(void* thrown_object);
}

extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Real = void (*)(void*, void*, void (*)(void*));
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  zvr::desktop::remember_throw(object);
  real(object, type, destroy);
  __builtin_unreachable();
}
