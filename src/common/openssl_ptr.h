#pragma once

#include <memory>

namespace jorv {

// unique_ptr over an OpenSSL object with its free function, e.g.
// TOpenSslPtr<BIGNUM, BN_free>.
template <auto Free>
struct TOpenSslDeleter {
  template <class T>
  void operator()(T* object) const {
    Free(object);
  }
};

template <class T, auto Free>
using TOpenSslPtr = std::unique_ptr<T, TOpenSslDeleter<Free>>;

}  // namespace jorv
