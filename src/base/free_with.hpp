// The deleter of a unique_ptr that owns a C library's handle: it frees with the library's own
// function, the one place where that kind of handle is let go.
#pragma once

namespace trel::base {

template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

}  // namespace trel::base
