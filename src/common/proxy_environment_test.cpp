#include "common/proxy_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace jorv {
namespace {

struct TRoute {
  std::string url;
  std::string proxy;  // empty: straight
};

// The application's environment tells the way the launcher went, with no credentials.
TEST(ProxyEnvironment, TheStartedProgramInheritsTheRouteWithoutCredentials) {
  const std::vector<std::string> base = {"HOME=/home/u", "PATH=/usr/bin"};
  const struct {
    std::string name;
    std::vector<std::string> environment;
    std::vector<TRoute> routes;
    std::vector<std::string> expected;  // sorted
  } cases[] = {
      {"nothing requested: the variables stay, without their credentials",
       {"http_proxy=http://jane:secret@p:3128/", "no_proxy=.corp"},
       {},
       {"HOME=/home/u", "NO_PROXY=.corp", "PATH=/usr/bin", "http_proxy=http://p:3128/",
        "no_proxy=.corp"}},
      {"every request straight: the proxy variables of that scheme go",
       {"http_proxy=http://p:3128", "HTTP_PROXY=http://p:3128"},
       {{"http://apps.example/a.xml", ""}},
       {"HOME=/home/u", "PATH=/usr/bin"}},
      {"through a proxy from a PAC file: both cases name it",
       {},
       {{"http://apps.example/a.xml", "http://pac-proxy:8080"}},
       {"HOME=/home/u", "HTTP_PROXY=http://pac-proxy:8080", "PATH=/usr/bin",
        "http_proxy=http://pac-proxy:8080"}},
      {"https through one proxy, a file host straight: no_proxy names it",
       {"no_proxy=localhost", "https_proxy=http://jane:secret@old:1"},
       {{"https://apps.example/a.xml", "http://p:3128"}, {"https://files.example:8443/f", ""},
        {"https://apps.example/b", "http://p:3128"}},
       {"HOME=/home/u", "HTTPS_PROXY=http://p:3128", "NO_PROXY=localhost,files.example",
        "PATH=/usr/bin", "https_proxy=http://p:3128", "no_proxy=localhost,files.example"}},
      {"all_proxy keeps its proxy but loses its credentials",
       {"all_proxy=socks5h://jane:secret@s:1080"},
       {},
       {"HOME=/home/u", "PATH=/usr/bin", "all_proxy=socks5h://s:1080"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetRoutesTaken();
    for (const TRoute& route : c.routes) RecordRouteTaken(route.url, route.proxy);
    std::vector<std::string> environment = base;
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    std::vector<std::string> result = EnvironmentWithRoutes(environment);
    std::sort(result.begin(), result.end());
    EXPECT_EQ(result, c.expected);
    for (const std::string& entry : result) EXPECT_EQ(entry.find("secret"), std::string::npos);
  }
  ForgetRoutesTaken();
}

}  // namespace
}  // namespace jorv
