#include "common/proxy_route.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "common/errors.h"
#include "common/proxy_desktop.h"
#include "common/proxy_pac.h"
#include "common/strings.h"

namespace jorv {

namespace {

std::mutex overrideMutex;
TProxyOverride commandLineChoice;

// The first set, non-empty variable of names.
std::string Variable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

std::string HttpProxyVariable() { return Variable({"http_proxy", "HTTP_PROXY"}); }
std::string HttpsProxyVariable() { return Variable({"https_proxy", "HTTPS_PROXY"}); }
std::string AllProxyVariable() { return Variable({"all_proxy", "ALL_PROXY"}); }
std::string NoProxyVariable() { return Variable({"no_proxy", "NO_PROXY"}); }

int DefaultPort(const std::string& scheme) {
  if (scheme == "https") return 443;
  if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h")
    return 1080;
  return 80;
}

std::string PercentDecoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
        HexDigitValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

struct TAuthority {
  std::string UserInfo;
  bool HasUserInfo = false;
  std::string Host;  // lower-cased, IPv6 without brackets
  int Port = 0;      // 0 when none is written
};

// scheme://[userinfo@]host[:port][/...]: the part after "://".
TAuthority ParseAuthority(std::string_view rest) {
  TAuthority result;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    result.UserInfo = std::string(authority.substr(0, at));
    result.HasUserInfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view portText;
  if (StartsStr("[", authority)) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw Error("Unterminated IPv6 address");
    result.Host = AsciiLowerCase(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (StartsStr(":", after)) portText = after.substr(1);
  } else {
    const std::size_t colon = authority.rfind(':');
    result.Host = AsciiLowerCase(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (!portText.empty()) {
    int port = 0;
    const auto [next, error] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (error != std::errc() || next != portText.data() + portText.size() || port <= 0 ||
        port > 65535) {
      throw Error("Invalid port \"" + std::string(portText) + "\"");
    }
    result.Port = port;
  }
  return result;
}

// Whether host is an address within range, "address/prefix length", both IPv4 or both IPv6.
bool InAddressRange(const std::string& range, const std::string& host) {
  const std::size_t slash = range.find('/');
  const std::string base = range.substr(0, slash);
  unsigned char network[16] = {};
  unsigned char address[16] = {};
  int bytes = 4;
  if (::inet_pton(AF_INET, base.c_str(), network) != 1 ||
      ::inet_pton(AF_INET, host.c_str(), address) != 1) {
    bytes = 16;
    if (::inet_pton(AF_INET6, base.c_str(), network) != 1 ||
        ::inet_pton(AF_INET6, host.c_str(), address) != 1) {
      return false;
    }
  }
  const std::string_view lengthText = std::string_view(range).substr(slash + 1);
  int bits = -1;
  const auto [next, error] =
      std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), bits);
  if (error != std::errc() || next != lengthText.data() + lengthText.size() || bits < 0 ||
      bits > bytes * 8) {
    return false;
  }
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
    if ((network[i] ^ address[i]) & mask) return false;
  }
  return true;
}

std::string HostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

TProxyRoute DirectRoute(TProxySource source) {
  TProxyRoute route;
  route.Source = source;
  return route;
}

// The desktop's settings, read once: a run asks for every address it fetches.
const TDesktopProxySettings& DesktopSettings() {
  static const auto* settings =  // never destroyed: workers may outlive statics
      new TDesktopProxySettings(ReadDesktopProxySettings());
  return *settings;
}

std::vector<TProxyRoute> RoutesFromEnvironment(const std::string& url,
                                               const std::function<bool()>& shouldAbort) {
  const THostAndPort target = HostAndPortOf(url);
  if (NoProxyCovers(NoProxyVariable(), target.Host, target.Port))
    return {DirectRoute(TProxySource::psEnvironment)};
  std::string proxy = target.Scheme == "https" ? HttpsProxyVariable() : HttpProxyVariable();
  if (proxy.empty()) proxy = AllProxyVariable();
  if (proxy.empty()) return {DirectRoute(TProxySource::psEnvironment)};
  // A PAC file named by hand, or the one WPAD finds by name, runs in the helper.
  if (StartsStr("pac+", AsciiLowerCase(proxy)))
    return RoutesFromPacFile(proxy.substr(4), url, TProxySource::psPacFile, shouldAbort);
  if (StartsStr("wpad:", AsciiLowerCase(proxy)))
    return RoutesFromPacFile(std::string(kWpadAddress), url, TProxySource::psWpad, shouldAbort);
  return {ParseProxyAddress(proxy, TProxySource::psEnvironment)};
}

}  // namespace

void SetProxyOverride(const TProxyOverride& choice) {
  if (choice.Kind == TProxyOverride::pkProxy)
    ParseProxyAddress(choice.Proxy, TProxySource::psCommandLine);  // refused early when wrong
  const std::lock_guard lock(overrideMutex);
  commandLineChoice = choice;
}

std::vector<TProxyRoute> ProxyRoutesFor(const std::string& url,
                                        const std::function<bool()>& shouldAbort) {
  TProxyOverride choice;
  {
    const std::lock_guard lock(overrideMutex);
    choice = commandLineChoice;
  }
  if (choice.Kind == TProxyOverride::pkNoProxy) return {DirectRoute(TProxySource::psCommandLine)};
  if (choice.Kind == TProxyOverride::pkProxy)
    return {ParseProxyAddress(choice.Proxy, TProxySource::psCommandLine)};
  if (!HttpProxyVariable().empty() || !HttpsProxyVariable().empty() ||
      !AllProxyVariable().empty()) {
    return RoutesFromEnvironment(url, shouldAbort);
  }
  return DesktopRoutesFor(DesktopSettings(), url, shouldAbort);
}

std::string DescribeRoute(const TProxyRoute& route) {
  if (route.Direct()) return "direct";
  const char* source = "";
  switch (route.Source) {
    case TProxySource::psCommandLine:
      source = "the command line";
      break;
    case TProxySource::psEnvironment:
      source = "the environment";
      break;
    case TProxySource::psPacFile:
      source = "the PAC file";
      break;
    case TProxySource::psWpad:
      source = "WPAD";
      break;
    case TProxySource::psSystem:
      source = "the system settings";
      break;
  }
  return "via proxy " + route.Proxy + " (from " + source + ")";
}

TProxyRoute ParseProxyAddress(const std::string& text, TProxySource source) {
  std::string scheme = "http";
  std::string_view rest = text;
  if (const std::size_t separator = text.find("://"); separator != std::string::npos) {
    scheme = AsciiLowerCase(text.substr(0, separator));
    rest.remove_prefix(separator + 3);
  }
  if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" &&
      scheme != "socks5" && scheme != "socks5h") {
    throw Error("Not a proxy address: the scheme \"" + scheme +
                "\" is none of http, https, "
                "socks4, socks4a, socks5 and socks5h");
  }
  TAuthority authority;
  try {
    authority = ParseAuthority(rest);
  } catch (const Error& error) {
    throw Error(std::string("Not a proxy address: ") + error.what());
  }
  if (authority.Host.empty()) throw Error("Not a proxy address: it names no host");
  TProxyRoute route;
  route.Source = source;
  route.Proxy = scheme + "://" + HostForUrl(authority.Host) + ":" +
                std::to_string(authority.Port ? authority.Port : DefaultPort(scheme));
  if (authority.HasUserInfo) {
    const std::size_t colon = authority.UserInfo.find(':');
    route.User = PercentDecoded(std::string_view(authority.UserInfo).substr(0, colon));
    if (colon != std::string::npos)
      route.Password = PercentDecoded(std::string_view(authority.UserInfo).substr(colon + 1));
    route.HasCredentials = true;
  }
  return route;
}

void HideCredentialsInArgument(char* argument) {
  const std::string_view text(argument);
  const std::size_t separator = text.find("://");
  const std::size_t start = separator == std::string_view::npos ? 0 : separator + 3;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return;
  std::fill(argument + start, argument + at, '*');
}

bool NoProxyCovers(const std::string& noProxy, const std::string& host, int port) {
  if (host.empty()) return false;
  std::size_t start = 0;
  while (start < noProxy.size()) {
    std::size_t end = noProxy.find_first_of(", \t", start);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = AsciiLowerCase(std::string_view(noProxy).substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    int entryPort = 0;
    if (StartsStr("[", entry)) {
      const std::size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':')
        entryPort = std::atoi(entry.c_str() + close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const std::size_t colon = entry.find(':');
      entryPort = std::atoi(entry.c_str() + colon + 1);
      entry.resize(colon);
    }
    if (entryPort != 0 && entryPort != port) continue;
    if (entry.find('/') != std::string::npos) {
      if (InAddressRange(entry, host)) return true;
      continue;
    }
    if (StartsStr(".", entry)) entry.erase(0, 1);
    if (StartsStr("*.", entry)) entry.erase(0, 2);
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && EndsStr(host, entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

THostAndPort HostAndPortOf(const std::string& url) {
  THostAndPort result;
  const std::size_t separator = url.find("://");
  if (separator == std::string::npos) return result;
  result.Scheme = AsciiLowerCase(url.substr(0, separator));
  try {
    const TAuthority authority = ParseAuthority(std::string_view(url).substr(separator + 3));
    result.Host = authority.Host;
    result.Port = authority.Port ? authority.Port : DefaultPort(result.Scheme);
  } catch (const Error&) {
    result.Host.clear();
  }
  return result;
}

}  // namespace jorv
