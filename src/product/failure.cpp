/*
 * Turns any caught exception into a TFailure by testing its dynamic type in a fixed order. An
 * EFailure keeps its own failure, and an HTTP client error is classed by failure, then cause, then
 * status. An I/O error splits on its system error number, a zip error becomes an archive failure,
 * and anything else is fkUnknown with its message. Only the kinds whose wording needs it get a
 * Detail.
 */
#include "product/failure.h"

#include <cerrno>

namespace jorv {

namespace {

using K = TFailureKind;

TFailureKind KindOfStatus(long status) {
  // For example, 410 gives fkNotFound, 503 gives fkServerFailed, and 302 or 400 gives
  // fkUnexpectedStatus.
  if (status == 404 || status == 410) return K::fkNotFound;
  if (status == 401 || status == 403) return K::fkAccessRefused;
  if (status == 429) return K::fkBusy;
  if (status >= 500) return K::fkServerFailed;
  return K::fkUnexpectedStatus;
}

TFailureKind KindOfTransfer(const EHTTPClient& error) {
  switch (error.Failure()) {
    case THttpFailure::hfConnection:
    case THttpFailure::hfTimeout:
      // Connections and timeouts share one split on the cause. A timeout whose cause is hcStalled
      // becomes fkStalled, and any cause not named here becomes fkUnreachable.
      switch (error.Cause()) {
        case THttpCause::hcHostNotFound:
          return K::fkHostNotFound;
        case THttpCause::hcStalled:
          return K::fkStalled;
        case THttpCause::hcRefused:
          return K::fkConnectionRefused;
        default:
          return K::fkUnreachable;
      }
    case THttpFailure::hfEmptyStatus:
      return K::fkNotResponding;
    case THttpFailure::hfNoStatusLine:
      return K::fkNotHttp;
    case THttpFailure::hfStatus:
      return KindOfStatus(error.Status());
    case THttpFailure::hfTls:
      return K::fkTls;
    case THttpFailure::hfTooLarge:
      return K::fkTooLarge;
    case THttpFailure::hfHeaderTooLarge:
      return K::fkHeaderTooLarge;
    case THttpFailure::hfCancelled:
      return K::fkStopped;
    case THttpFailure::hfOther:
      // Without the bad-address cause, hfOther falls through to fkTransfer below.
      if (error.Cause() == THttpCause::hcBadAddress) return K::fkBadAddress;
      break;
  }
  return K::fkTransfer;
}

TFailure FailureOfTransfer(const EHTTPClient& error, std::string_view file) {
  TFailure failure{KindOfTransfer(error), std::string(file), error.Url(), {}};
  switch (failure.Kind) {
    case K::fkUnreachable:
      // An unreachable server with no known cause still gets words: "no answer".
      failure.Detail = error.Cause() == THttpCause::hcNone ? "no answer" : CauseText(error.Cause());
      break;
    case K::fkNotFound:
    case K::fkAccessRefused:
    case K::fkBusy:
    case K::fkServerFailed:
    case K::fkUnexpectedStatus:
      failure.Detail = std::to_string(error.Status());
      break;
    case K::fkTransfer:
      failure.Detail = error.what();
      break;
    default:
      break;
  }
  return failure;
}

}  // namespace

TFailure FailureOf(const std::exception& error, std::string_view file) {
  // An EFailure is tested first, so a failure already decided where it was thrown is never
  // reclassified from its base type.
  if (const auto* known = dynamic_cast<const EFailure*>(&error)) {
    TFailure failure = known->Failure();
    // The error's own file wins; the caller's file fills in only when the error named none.
    if (failure.File.empty()) failure.File = file;
    return failure;
  }
  if (const auto* http = dynamic_cast<const EHTTPClient*>(&error)) {
    return FailureOfTransfer(*http, file);
  }
  if (const auto* io = dynamic_cast<const EInOutError*>(&error)) {
    // Both a full disk and an exceeded quota read as fkDiskFull; every other system error is
    // fkFileSystem with the message as its detail.
    if (io->SystemError() == ENOSPC || io->SystemError() == EDQUOT) {
      return {K::fkDiskFull, std::string(file), {}, error.what()};
    }
    return {K::fkFileSystem, std::string(file), {}, error.what()};
  }
  if (dynamic_cast<const EZipError*>(&error)) {
    return {K::fkArchive, std::string(file), {}, error.what()};
  }
  return {K::fkUnknown, std::string(file), {}, error.what()};
}

}  // namespace jorv
