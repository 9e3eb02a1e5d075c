#include "common/proxy_environment.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "common/strings.h"

namespace jorv {

namespace {

struct TSchemeRoutes {
  bool Used = false;
  std::string LastProxy;  // the latest proxy this scheme went through
};

struct TRoutesTaken {
  std::mutex Mutex;
  std::map<std::string, TSchemeRoutes> Schemes;  // "http", "https"
  std::set<std::string> DirectHosts;
};

TRoutesTaken& Taken() {
  static TRoutesTaken* taken = new TRoutesTaken;  // workers may outlive statics
  return *taken;
}

// "scheme://host..." -> scheme and the host (with a port when one is written).
bool SplitUrl(const std::string& url, std::string& scheme, std::string& host) {
  const std::size_t separator = url.find("://");
  if (separator == std::string::npos) return false;
  scheme = AsciiLowerCase(url.substr(0, separator));
  std::string authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
    authority.erase(0, at + 1);
  // no_proxy takes hosts; the port goes unless it is an IPv6 address's part.
  if (StartsStr("[", authority)) {
    authority = authority.substr(1, authority.find(']') - 1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
    authority.resize(colon);
  }
  host = AsciiLowerCase(authority);
  return !host.empty();
}

// value without "user:password@" in its authority.
std::string WithoutCredentials(const std::string& value) {
  const std::size_t separator = value.find("://");
  const std::size_t start = separator == std::string::npos ? 0 : separator + 3;
  const std::size_t end = value.find_first_of("/?#", start);
  const std::size_t at = value.rfind('@', end == std::string::npos ? value.size() : end);
  if (at == std::string::npos || at < start) return value;
  return value.substr(0, start) + value.substr(at + 1);
}

}  // namespace

void RecordRouteTaken(const std::string& url, const std::string& proxy) {
  std::string scheme;
  std::string host;
  if (!SplitUrl(url, scheme, host)) return;
  TRoutesTaken& taken = Taken();
  const std::lock_guard lock(taken.Mutex);
  TSchemeRoutes& routes = taken.Schemes[scheme];
  routes.Used = true;
  if (proxy.empty()) {
    taken.DirectHosts.insert(host);
  } else {
    routes.LastProxy = proxy;
  }
}

void ForgetRoutesTaken() {
  TRoutesTaken& taken = Taken();
  const std::lock_guard lock(taken.Mutex);
  taken.Schemes.clear();
  taken.DirectHosts.clear();
}

std::vector<std::string> EnvironmentWithRoutes(const std::vector<std::string>& environment) {
  // name -> value; nullopt: take the variable out.
  std::map<std::string, std::optional<std::string>> changes;
  bool anyProxy = false;
  std::set<std::string> directHosts;
  {
    TRoutesTaken& taken = Taken();
    const std::lock_guard lock(taken.Mutex);
    for (const char* scheme : {"http", "https"}) {
      const auto found = taken.Schemes.find(scheme);
      if (found == taken.Schemes.end() || !found->second.Used) continue;
      const std::string name = std::string(scheme) + "_proxy";
      std::optional<std::string> value;
      if (!found->second.LastProxy.empty()) {
        value = found->second.LastProxy;
        anyProxy = true;
      }
      changes[name] = value;
      changes[AsciiUpperCase(name)] = value;
    }
    directHosts = taken.DirectHosts;
  }
  std::vector<std::string> result;
  std::string noProxy;
  for (const std::string& entry : environment) {
    const std::size_t equals = entry.find('=');
    const std::string name = entry.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : entry.substr(equals + 1);
    const std::string lower = AsciiLowerCase(name);
    if (changes.count(name)) continue;  // written below
    if (lower == "no_proxy") {
      if (noProxy.empty()) noProxy = value;
      continue;
    }
    if (lower == "http_proxy" || lower == "https_proxy" || lower == "all_proxy" ||
        lower == "ftp_proxy") {
      result.push_back(name + "=" + WithoutCredentials(value));
      continue;
    }
    result.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  if (anyProxy) {
    for (const std::string& host : directHosts) {
      if (!noProxy.empty()) noProxy += ",";
      noProxy += host;
    }
  }
  if (!noProxy.empty()) {
    result.push_back("no_proxy=" + noProxy);
    result.push_back("NO_PROXY=" + noProxy);
  }
  return result;
}

}  // namespace jorv
