#pragma once

#include <map>
#include <optional>
#include <string>

namespace jorv::test {

// Clears every proxy variable of this process (both cases) for the life of the object,
// then puts back what was there.
class TProxyVariables {
 public:
  TProxyVariables();
  ~TProxyVariables();
  TProxyVariables(const TProxyVariables&) = delete;
  TProxyVariables& operator=(const TProxyVariables&) = delete;

  void Set(const std::string& name, const std::string& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace jorv::test
