#pragma once

#include <string>
#include <vector>

namespace jorv {

// Any thread: a request to url went through proxy ("scheme://host:port", no
// credentials), or straight to its server when proxy is empty.
void RecordRouteTaken(const std::string& url, const std::string& proxy);

// The environment for a program the launcher starts: environment (NAME=VALUE
// entries) with the proxy variables describing the way the launcher went, so a
// program that reads them goes the same way. For http and https each: the proxy
// of the latest request of that scheme that went through one sets <scheme>_proxy
// (both cases); when every request of it went straight, the variables go; when there
// was none, they stay. Hosts reached straight while a proxy served others join
// no_proxy. No credentials are passed on: user and password are taken out of every
// proxy variable that stays.
std::vector<std::string> EnvironmentWithRoutes(const std::vector<std::string>& environment);

// Forgets the routes recorded so far (for a process that serves several runs).
void ForgetRoutesTaken();

}  // namespace jorv
