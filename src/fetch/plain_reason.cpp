/*
 * Turns a failure record into what a user reads: a sentence saying what failed and, for most
 * kinds, a hint of what to try, both chosen by the failure's kind. A small parser splits an
 * address into host and path. The host, the host and port, the path, the listed file or the
 * failure's detail then fills the sentence. A failure that several bases met lists each base with
 * a few words of its own fault. PlainReason joins sentence and hint with a dash, and
 * HostAndPortText adds the scheme's port when none is written.
 */
#include "fetch/plain_reason.h"

#include "common/strings.h"

namespace jorv {

namespace {

using K = TFailureKind;

// Host keeps any port written with it; Path starts at the first "/", "?" or "#" after the host.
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

// What a failure at a server concerns: the listed file, else the address's path.
std::string WhatOf(const TFailure& failure) {
  return failure.File.empty() ? PartsOf(failure.Address).Path : failure.File;
}

std::string QuotedOr(const std::string& text, const char* otherwise) {
  // The lock-file messages pass an empty fallback, so an empty path adds neither quotes nor words.
  return text.empty() ? std::string(otherwise) : "\"" + text + "\"";
}

// Why one base failed a file, in a few words: the base itself is named beside them.
std::string FaultWords(const TBaseFault& fault) {
  // Every status kind shares one form, "status 503"; kinds without a case of their own show their
  // detail, or "failed" when it is empty.
  switch (fault.Kind) {
    case K::fkHostNotFound:
      return "host not found";
    case K::fkConnectionRefused:
      return "connection refused";
    case K::fkUnreachable:
      return "unreachable: " + fault.Detail;
    case K::fkStalled:
      return "stalled";
    case K::fkNotResponding:
      return "not responding";
    case K::fkNotHttp:
      return "no HTTP answer";
    case K::fkNotFound:
    case K::fkAccessRefused:
    case K::fkBusy:
    case K::fkServerFailed:
    case K::fkUnexpectedStatus:
      return "status " + fault.Detail;
    case K::fkTls:
      return "secure connection failed";
    case K::fkTooLarge:
      return "more bytes than listed";
    case K::fkDigestMismatch:
      return "bytes that do not match the signed digest";
    case K::fkBadAddress:
      return "not a valid web address";
    default:
      return fault.Detail.empty() ? std::string("failed") : fault.Detail;
  }
}

std::string TriedText(const std::vector<TBaseFault>& tried) {
  std::string text;
  for (const TBaseFault& fault : tried) {
    text += (text.empty() ? "" : ", ") + fault.Base + " (" + FaultWords(fault) + ")";
  }
  return text;
}

}  // namespace

TPlainWords PlainWordsOf(const TFailure& f) {
  // Both are built before the switch although only some kinds use them; a detail of "404" makes
  // status read " (status 404)".
  const std::string host = HostOf(f.Address);
  const std::string status = " (status " + f.Detail + ")";
  switch (f.Kind) {
    case K::fkUnknown:
      // An unknown failure with a detail shows the detail alone, with no hint.
      if (f.Detail.empty()) return {"the run failed", "see the session log"};
      return {f.Detail, {}};
    case K::fkHostNotFound:
      return {"cannot find the server " + host, "check the address and the network"};
    case K::fkConnectionRefused:
      // Connection faults name host and port, with 80 or 443 filled in when none is written;
      // faults after a connection name the host as written.
      return {"cannot reach " + HostAndPortText(f.Address) + ": connection refused",
              "is the server running?"};
    case K::fkUnreachable:
      return {"cannot reach " + HostAndPortText(f.Address) + ": " + f.Detail,
              "check the network, or try again later"};
    case K::fkStalled:
      return {"the transfer from " + host + " stalled", "check the network, then try again"};
    case K::fkNotResponding:
      return {"the server at " + HostAndPortText(f.Address) + " is not responding",
              "try again later"};
    case K::fkNotHttp:
      return {"the server at " + HostAndPortText(f.Address) + " does not answer in HTTP",
              "check the address and its port"};
    case K::fkNotFound:
      // WhatOf names the listed file, else the address's path: "h:81 has no lib/a.jar (status
      // 404)".
      return {host + " has no " + WhatOf(f) + status, "check the link, or tell the publisher"};
    case K::fkAccessRefused:
      return {host + " refused access to " + WhatOf(f) + status, "tell the publisher"};
    case K::fkBusy:
      return {host + " is busy" + status, "try again later"};
    case K::fkServerFailed:
      return {"the server " + host + " failed" + status, "try again later"};
    case K::fkUnexpectedStatus:
      return {host + " answered " + WhatOf(f) + " with status " + f.Detail, "tell the publisher"};
    case K::fkTls:
      return {"the secure connection to " + host + " failed",
              "its certificate is not trusted here, or the address is wrong"};
    case K::fkTooLarge:
      return {host + " sent more than expected for " + WhatOf(f), "tell the publisher"};
    case K::fkHeaderTooLarge:
      return {host + " sent a header line far too long to be read",
              "the server is misconfigured; tell the publisher"};
    case K::fkStopped:
      return {"the transfer from " + host + " was stopped", {}};
    case K::fkBadAddress:
      return {"\"" + f.Address + "\" is not a valid web address", "check the link"};
    case K::fkTransfer:
      return {"the transfer from " + host + " failed: " + f.Detail, "try again later"};
    case K::fkUnknownLocation:
      return {"\"" + f.Address +
                  "\" is neither a link the launcher knows, a web address nor an existing file",
              f.Detail.empty() ? "check the location" : "did you mean " + f.Detail + " ?"};
    case K::fkDescriptorFailed:
      return {"the descriptor could not be loaded", "see the session log"};
    case K::fkDescriptorLate:
      return {"the descriptor did not arrive within " + f.Detail + " seconds",
              "check the network, or try again later"};
    case K::fkNotADescriptor:
      // The address in quotes, or "the location" when it is empty.
      return {QuotedOr(f.Address, "the location") + " is not a launch descriptor",
              "check the link, or tell the publisher"};
    case K::fkUntrustedKey:
      return {"signed by a key this launcher does not trust",
              "update Jorv Launcher, or ask the publisher which key signs it"};
    case K::fkSignatureRefused:
      return {"the descriptor's signature does not match",
              "it was changed after signing; tell the publisher"};
    case K::fkStaleAnswer:
      return {"the server's answer was not made for this request", "try again"};
    case K::fkStaleRelease:
      return {"the server's release information is older than what this computer has seen",
              "try again later; if it stays so, tell the publisher"};
    case K::fkTimestampExpired:
      return {"the server's release information expired on " + f.Detail,
              "check this computer's clock; if it is right, tell the publisher"};
    case K::fkTimestampRefused:
      return {f.Detail, "tell the publisher"};
    case K::fkLauncherTooOld:
      return {"this application needs Jorv Launcher " + f.Detail + " or later",
              "update Jorv Launcher"};
    case K::fkDescriptorRefused:
      return {f.Detail, "tell the publisher"};
    case K::fkTrustUnreachable:
      return {"signed under trust version " + f.Detail + ", which could not be fetched from " +
                  f.Address,
              "try again later, or tell the publisher"};
    case K::fkDestinationRefused:
      return {"the destination " + f.Address + " " + f.Detail,
              "the launcher will not install there; tell the publisher"};
    case K::fkNoFiles:
      return {"the descriptor lists no file: there is nothing to install or start",
              "tell the publisher"};
    case K::fkPackageUnusable:
      return {"the package " + f.Address + " cannot be used: " + f.Detail, {}};
    case K::fkLockHeld:
      return {"another Jorv Launcher is installing into " + f.Address,
              "wait for it to finish, then retry"};
    case K::fkLockIsLink:
      return {"the lock file " + QuotedOr(f.Address, "") + " is a link or no regular file",
              "remove it, then retry"};
    case K::fkLockNoPermission:
      return {"no permission to create the lock file " + QuotedOr(f.Address, ""),
              "check who owns the folder and its permissions"};
    case K::fkLockFailed:
      return {"unable to create the lock file " + QuotedOr(f.Address, "") + ": " + f.Detail,
              "check the folder, then retry"};
    case K::fkNotEnoughSpace:
      return {"not enough space in " + f.Address + ": " + f.Detail, "free some space, then retry"};
    case K::fkDiskFull:
      return {"the disk is full", "free some space, then retry"};
    case K::fkFileRefused:
      return {f.Detail, "tell the publisher"};
    case K::fkDigestMismatch:
      // Without a listed file the sentence speaks of "the downloaded file".
      return {"the downloaded " + (f.File.empty() ? std::string("file") : f.File) +
                  " does not match its signed digest",
              "the server may hold a changed file; try again later or tell the publisher"};
    case K::fkInstalledChanged:
      return {"the installed " + (f.File.empty() ? std::string("file") : f.File) +
                  " does not match its signed digest, so the application was ended",
              "start it again to repair the install"};
    case K::fkNotInPackage:
      return {"the package has no " + (f.File.empty() ? std::string("such file") : f.File),
              "tell the publisher"};
    case K::fkArchive:
      return {"an archive is damaged or unsafe: " + f.Detail, {}};
    case K::fkFileSystem:
      return {f.Detail, {}};
    case K::fkNoBaseServed:
      // The bases tried are appended after a colon only when there are any.
      return {"no base could serve " + (f.File.empty() ? std::string("a file") : f.File) +
                  (f.Tried.empty() ? std::string() : ": " + TriedText(f.Tried)),
              "try again later, or tell the publisher"};
    case K::fkLaunchFailed:
      return {"the application could not be started, or it failed its check",
              "see the session log"};
  }
  // Reached only for a kind value with no case above, since the switch has no default; the detail
  // is shown with no hint.
  return {f.Detail, {}};
}

std::string PlainReason(const TFailure& failure) {
  const TPlainWords words = PlainWordsOf(failure);
  // No dash is added when the hint is empty, as for a stopped transfer.
  return words.Hint.empty() ? words.Words : words.Words + " \u2014 " + words.Hint;
}

std::string HostAndPortText(const std::string& url) {
  const TAddressParts parts = PartsOf(url);
  // PartsOf returns the whole text as host only when it has no "://", so such text comes back
  // unchanged.
  if (parts.Host == url) return url;
  const std::size_t bracket = parts.Host.rfind(']');
  const std::size_t colon = parts.Host.rfind(':');
  // A colon counts as a port separator only after the last "]", so colons inside an IPv6 literal
  // are skipped: "[::1]" has none after its bracket and gets ":80".
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    return parts.Host;
  }
  return parts.Host + (StartsStr("https:", AsciiLowerCase(url.substr(0, 6))) ? ":443" : ":80");
}

}  // namespace jorv
