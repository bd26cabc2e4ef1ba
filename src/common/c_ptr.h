// Owning pointers for the objects of the C libraries the agent uses (OpenSSL, libcurl),
// each released by the library's own function, so no call path can leak or double-free one.
#pragma once

#include <memory>

namespace quillmere {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

// CPtr<X509, X509_free>: a unique_ptr that calls X509_free.
template <class T, auto Free>
using CPtr = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace quillmere
