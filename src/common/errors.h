#pragma once

#include <exception>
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

#define JORV_ERROR_KIND(Name)                                          \
  class Name : public Error {                                          \
   public:                                                             \
    explicit Name(std::string_view message) : Error(#Name, message) {} \
  }

JORV_ERROR_KIND(EZipError);      // archives
JORV_ERROR_KIND(EConvertError);  // text that should have been a number

#undef JORV_ERROR_KIND

// Files and standard output. Kind word "EInOutError".
class EInOutError : public Error {
 public:
  // systemError is the errno of the call that failed, 0 when none applies.
  explicit EInOutError(std::string_view message, int systemError = 0)
      : Error("EInOutError", message), systemError_(systemError) {}
  int SystemError() const noexcept { return systemError_; }

 private:
  int systemError_;
};

// What went wrong in a transfer, so that callers decide on a kind and never on
// an error's wording.
enum class THttpFailure {
  hfConnection,      // refused, reset, name not resolved, nothing or garbage received
  hfTimeout,         // connect time-out, a stall, a transfer below its speed floor
  hfEmptyStatus,     // the response's first line (the status line) is empty
  hfNoStatusLine,    // the response has some other first line that is no status line
  hfStatus,          // a final status other than the one asked for; Status() tells it
  hfTls,             // TLS set-up or certificate verification
  hfTooLarge,        // the body passed its bound
  hfHeaderTooLarge,  // a header line passed libcurl's bound
  hfCancelled,       // the caller's abort check ended the transfer
  hfOther,           // redirects, local set-up, anything else
};

// The connection fault of a failed transfer, when it is one.
enum class THttpCause {
  hcNone,
  hcHostNotFound,
  hcProxyNotFound,
  hcNoRoute,
  hcRefused,
  hcReset,
  hcClosedWithoutAnswer,
  hcCutShort,
  hcNoAnswerInTime,
  hcStalled,
  hcBadAddress,
};
// The cause in plain words ("connection refused"); empty for hcNone.
std::string CauseText(THttpCause cause);

// Transfers: connection, TLS, status, redirects. Kind word "EHTTPClient".
class EHTTPClient : public Error {
 public:
  // url is the address that failed (may be empty), cause the connection fault.
  explicit EHTTPClient(std::string_view message, THttpFailure failure = THttpFailure::hfOther,
                       long status = 0, std::string_view url = {},
                       THttpCause cause = THttpCause::hcNone)
      : Error("EHTTPClient", message),
        failure_(failure),
        status_(status),
        url_(url),
        cause_(cause) {}
  THttpFailure Failure() const noexcept { return failure_; }
  // The final HTTP status for hfStatus, 0 otherwise.
  long Status() const noexcept { return status_; }
  const std::string& Url() const noexcept { return url_; }
  THttpCause Cause() const noexcept { return cause_; }
  // The server could not be reached or did not answer in time: no status, no
  // certificate verdict, nothing that the server said on purpose.
  bool IsConnectionLevel() const noexcept {
    return failure_ == THttpFailure::hfConnection || failure_ == THttpFailure::hfTimeout;
  }

 private:
  THttpFailure failure_;
  long status_;
  std::string url_;
  THttpCause cause_;
};

// Kind word of any exception: ours carry one, anything else counts as "Exception".
std::string ErrorKind(const std::exception& error);

// "FATAL: <kind> - <message>", the line a worker logs for an error it caught.
std::string FatalLine(const std::exception& error);
// The same for whatever was thrown, also what is no std::exception (kind "Exception").
std::string FatalLine(const std::exception_ptr& error);

}  // namespace jorv
