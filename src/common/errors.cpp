/*
 * Turns errors into the text that logs show. CauseText puts a connection cause into words,
 * ErrorKind reads the kind word carried by Error types, and FatalLine builds "FATAL: <kind> -
 * <message>". FatalLine also handles an exception_ptr that holds something other than a
 * std::exception.
 */
#include "common/errors.h"

namespace jorv {

std::string CauseText(THttpCause cause) {
  switch (cause) {
    case THttpCause::hcNone:
      // hcNone, like any value outside the listed cases, falls through to the empty text.
      break;
    case THttpCause::hcHostNotFound:
      return "host name not found";
    case THttpCause::hcProxyNotFound:
      return "proxy name not found";
    case THttpCause::hcNoRoute:
      return "no route to the server";
    case THttpCause::hcRefused:
      return "connection refused";
    case THttpCause::hcReset:
      return "connection reset";
    case THttpCause::hcClosedWithoutAnswer:
      return "the server closed the connection without answering";
    case THttpCause::hcCutShort:
      return "the connection ended before the whole answer arrived";
    case THttpCause::hcNoAnswerInTime:
      return "no answer in time";
    case THttpCause::hcStalled:
      return "the transfer stalled";
    case THttpCause::hcBadAddress:
      return "not a valid web address";
  }
  return {};
}

std::string ErrorKind(const std::exception& error) {
  // The dynamic_cast gives null for exceptions that do not derive from Error, and those count as
  // "Exception".
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->Kind();
  return "Exception";
}

std::string FatalLine(const std::exception& error) {
  return "FATAL: " + ErrorKind(error) + " - " + error.what();
}

std::string FatalLine(const std::exception_ptr& error) {
  try {
    // Rethrowing is the only way to see what an exception_ptr holds.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return FatalLine(e);
  } catch (...) {
    return "FATAL: Exception - an exception of unknown type";
  }
}

}  // namespace jorv
