/*
 * The constructor saves and clears the eight proxy variables, and Set may change any variable. The
 * destructor restores every saved name: one that was set is set back, and one that was absent is
 * unset.
 */
#include "support/proxy_environment.h"

#include <cstdlib>

namespace jorv::test {

namespace {

constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

}  // namespace

TProxyVariables::TProxyVariables() {
  for (const char* name : kNames) {
    const char* value = std::getenv(name);
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    ::unsetenv(name);
  }
}

TProxyVariables::~TProxyVariables() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// Only the first value seen for a name is saved, so repeated calls still restore what was there
// before the object.
void TProxyVariables::Set(const std::string& name, const std::string& value) {
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace jorv::test
