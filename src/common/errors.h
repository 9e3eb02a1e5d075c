#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace jorv {

// Base of every error the system throws. The kind word names the error's class
// the way log lines print it: "FATAL: " + Kind() + " - " + what().
class Error : public std::runtime_error {
 public:
  explicit Error(std::string_view message) : Error("Exception", message) {}
  const std::string& Kind() const noexcept { return kind_; }

 protected:
  Error(std::string_view kind, std::string_view message)
      : std::runtime_error(std::string(message)), kind_(kind) {}

 private:
  std::string kind_;
};

#define JORV_ERROR_KIND(Name)                                                  \
  class Name : public Error {                                                  \
   public:                                                                     \
    explicit Name(std::string_view message) : Error(#Name, message) {}         \
  }

JORV_ERROR_KIND(EHTTPClient);   // transfers: connection, TLS, status, redirects
JORV_ERROR_KIND(EInOutError);   // files and standard output
JORV_ERROR_KIND(EZipError);     // archives
JORV_ERROR_KIND(EConvertError); // text that should have been a number

#undef JORV_ERROR_KIND

// Kind word of any exception: ours carry one, anything else counts as "Exception".
std::string ErrorKind(const std::exception& error);

// "FATAL: <kind> - <message>", the line a worker logs for an error it caught.
std::string FatalLine(const std::exception& error);

}  // namespace jorv
