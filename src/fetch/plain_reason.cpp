#include "fetch/plain_reason.h"

#include "common/errors.h"
#include "common/strings.h"

namespace jorv {

namespace {

constexpr const char* kDash = " \u2014 ";

struct TAddressParts {
  std::string Host;  // with its port when one was given
  std::string Path;
};

TAddressParts PartsOf(const std::string& url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return {url, {}};
  const std::size_t hostStart = schemeEnd + 3;
  const std::size_t pathStart = url.find_first_of("/?#", hostStart);
  if (pathStart == std::string::npos) return {url.substr(hostStart), "/"};
  return {url.substr(hostStart, pathStart - hostStart), url.substr(pathStart)};
}

std::string HostOf(const std::string& url) {
  const std::string host = PartsOf(url).Host;
  return host.empty() ? std::string("the server") : host;
}

std::string HttpReason(const EHTTPClient& error, const std::string& fileName) {
  const std::string& url = error.Url();
  const std::string host = HostOf(url);
  const std::string what = fileName.empty() ? PartsOf(url).Path : fileName;
  switch (error.Failure()) {
    case THttpFailure::hfConnection:
    case THttpFailure::hfTimeout: {
      const std::string cause = error.Cause().empty() ? "no answer" : error.Cause();
      if (cause == "host name not found") {
        return "cannot find the server " + host + kDash + "check the address and the network";
      }
      if (cause == "the transfer stalled") {
        return "the transfer from " + host + " stalled" + kDash +
               "check the network, then try again";
      }
      return "cannot reach " + HostAndPortText(url) + ": " + cause + kDash +
             (cause == "connection refused" ? "is the server running?"
                                            : "check the network, or try again later");
    }
    case THttpFailure::hfEmptyStatus:
      return "the server at " + HostAndPortText(url) + " is not responding" + kDash +
             "try again later";
    case THttpFailure::hfNoStatusLine:
      return "the server at " + HostAndPortText(url) + " does not answer in HTTP" + kDash +
             "check the address and its port";
    case THttpFailure::hfStatus: {
      const long status = error.Status();
      const std::string code = " (status " + std::to_string(status) + ")";
      if (status == 404 || status == 410) {
        return host + " has no " + what + code + kDash + "check the link, or tell the publisher";
      }
      if (status == 401 || status == 403) {
        return host + " refused access to " + what + code + kDash + "tell the publisher";
      }
      if (status == 429) return host + " is busy" + code + kDash + "try again later";
      if (status >= 500) {
        return "the server " + host + " failed" + code + kDash + "try again later";
      }
      return host + " answered " + what + " with status " + std::to_string(status) + kDash +
             "tell the publisher";
    }
    case THttpFailure::hfTls:
      return "the secure connection to " + host + " failed" + kDash +
             "its certificate is not trusted here, or the address is wrong";
    case THttpFailure::hfTooLarge:
      return host + " sent more than expected for " + what + kDash + "tell the publisher";
    case THttpFailure::hfHeaderTooLarge:
      return host + " sent a header line far too long to be read" + kDash +
             "the server is misconfigured; tell the publisher";
    case THttpFailure::hfCancelled:
      return "the transfer from " + host + " was stopped";
    case THttpFailure::hfOther:
      if (error.Cause() == "not a valid web address") {
        return "\"" + url + "\" is not a valid web address" + kDash + "check the link";
      }
      break;
  }
  return error.what();
}

}  // namespace

std::string HostAndPortText(const std::string& url) {
  const TAddressParts parts = PartsOf(url);
  if (parts.Host == url) return url;
  const std::size_t bracket = parts.Host.rfind(']');
  const std::size_t colon = parts.Host.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    return parts.Host;
  }
  return parts.Host + (StartsStr("https:", AsciiLowerCase(url.substr(0, 6))) ? ":443" : ":80");
}

std::string PlainReasonOf(const std::exception& error, const std::string& fileName) {
  if (const auto* http = dynamic_cast<const EHTTPClient*>(&error)) {
    return HttpReason(*http, fileName);
  }
  const std::string message = error.what();
  if (message == "New fetched file hash does not match.") {
    return "the downloaded " + (fileName.empty() ? std::string("file") : fileName) +
           " does not match its signed digest" + kDash +
           "the server may hold a changed file; try again later or tell the publisher";
  }
  if (message.find("No space left on device") != std::string::npos) {
    return "the disk is full" + std::string(kDash) + "free some space, then retry";
  }
  if (dynamic_cast<const EZipError*>(&error)) {
    return "an archive is damaged or unsafe: " + message;
  }
  return message;
}

}  // namespace jorv
