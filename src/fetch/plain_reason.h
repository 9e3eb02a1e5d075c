#pragma once

#include <string>

#include "product/failure.h"

namespace jorv {

// What a user reads of a failure: what failed, and what to try (may be empty).
// Made from the failure's kind in this one place; never a class name.
struct TPlainWords {
  std::string Words;
  std::string Hint;
};
TPlainWords PlainWordsOf(const TFailure& failure);
// "<words> — <hint>", or the words alone.
std::string PlainReason(const TFailure& failure);

// "host:port" of an http(s) address, the port given or the scheme's own; the
// address itself when it is none.
std::string HostAndPortText(const std::string& url);

}  // namespace jorv
