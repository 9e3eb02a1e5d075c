#include "common/proxy_route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/proxy_pac.h"
#include "support/proxy_environment.h"
#include "support/test_server.h"

namespace jorv {
namespace {

std::string Routes(const std::string& url) {
  std::string text;
  for (const TProxyRoute& route : ProxyRoutesFor(url)) {
    if (!text.empty()) text += " | ";
    text += DescribeRoute(route);
  }
  return text;
}

// Leaves the command line's choice as it found it (none).
struct TOverrideReset {
  ~TOverrideReset() { SetProxyOverride({}); }
};

TEST(ProxyAddress, IsNormalisedAndItsCredentialsAreSetApart) {
  const struct {
    std::string text;
    std::string proxy;  // empty: refused
    std::string user;
    std::string password;
  } cases[] = {
      {"proxy.corp:3128", "http://proxy.corp:3128", "", ""},
      {"http://Proxy.Corp:3128/", "http://proxy.corp:3128", "", ""},
      {"http://proxy.corp", "http://proxy.corp:80", "", ""},
      {"https://proxy.corp", "https://proxy.corp:443", "", ""},
      {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080", "", ""},
      {"http://CORP%5Cjane:p%40ss%3Aword@proxy:8080", "http://proxy:8080", "CORP\\jane",
       "p@ss:word"},
      {"http://jane@proxy:8080", "http://proxy:8080", "jane", ""},
      {"http://[::1]:3128", "http://[::1]:3128", "", ""},
      {"ftp://proxy:21", "", "", ""},
      {"http://:3128", "", "", ""},
      {"http://proxy:99999", "", "", ""},
      {"http://proxy:31x8", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.proxy.empty()) {
      EXPECT_THROW(ParseProxyAddress(c.text, TProxySource::psEnvironment), Error);
      continue;
    }
    const TProxyRoute route = ParseProxyAddress(c.text, TProxySource::psEnvironment);
    EXPECT_EQ(route.Proxy, c.proxy);
    EXPECT_EQ(route.User, c.user);
    EXPECT_EQ(route.Password, c.password);
    EXPECT_EQ(route.HasCredentials, c.text.find('@') != std::string::npos);
  }
}

// The argument keeps its length and its proxy; nothing of the user or the password stays.
TEST(ProxyAddress, CredentialsInAnArgumentAreOverwrittenInPlace) {
  const struct {
    std::string argument;
    std::string hidden;
  } cases[] = {
      {"http://alice:wonder%20land@proxy:3128", "http://*******************@proxy:3128"},
      {"alice:pw@proxy:3128", "********@proxy:3128"},
      {"http://a:p/w@rd@proxy:3128/", "http://********@proxy:3128/"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::vector<char> argument(c.argument.begin(), c.argument.end());
    argument.push_back('\0');
    HideCredentialsInArgument(argument.data());
    EXPECT_EQ(std::string(argument.data()), c.hidden) << c.argument;
  }
}

TEST(ProxyAddress, NoProxyListsCoverHostsDomainsAndPorts) {
  const struct {
    std::string list;
    std::string host;
    int port;
    bool covered;
  } cases[] = {
      {"*", "anything.example", 80, true},
      {"corp.example", "corp.example", 80, true},
      {"corp.example", "www.corp.example", 443, true},
      {".corp.example", "www.corp.example", 80, true},
      {".corp.example", "corp.example", 80, true},
      {"corp.example", "evilcorp.example", 80, false},
      {"corp.example", "corp.example.evil", 80, false},
      {"localhost, 127.0.0.1", "127.0.0.1", 8080, true},
      {"localhost,127.0.0.1", "127.0.0.2", 8080, false},
      {"corp.example:8080", "corp.example", 8080, true},
      {"corp.example:8080", "corp.example", 80, false},
      {"[::1]:3128 other", "::1", 3128, true},
      {"", "corp.example", 80, false},
      {"Corp.Example", "corp.example", 80, true},
      {"*.corp.example", "www.corp.example", 80, true},
      {"127.0.0.0/8", "127.1.2.3", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.0.0/16", "192.168.255.1", 80, true},
      {"192.168.0.0/17", "192.168.128.1", 80, false},
      {"0.0.0.0/0", "8.8.8.8", 80, true},
      {"fd00::/8", "fd12::1", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      {"127.0.0.0/8", "localhost", 80, false},
      {"127.0.0.0/8", "::1", 80, false},
      {"127.0.0.0/33", "127.0.0.1", 80, false},
      {"127.0.0.0/x", "127.0.0.1", 80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(NoProxyCovers(c.list, c.host, c.port), c.covered);
  }
}

// The command line decides over the environment, the environment over the desktop;
// each address is decided on its own.
TEST(ProxyRoutes, TheCommandLineWinsOverTheEnvironmentWhichFollowsCurlsRules) {
  const TOverrideReset reset;
  const struct {
    std::vector<std::pair<std::string, std::string>> environment;
    TProxyOverride choice;
    std::string url;
    std::string routes;
  } cases[] = {
      {{{"http_proxy", "http://jane:secret@env-proxy:3128"}},
       {},
       "http://apps.example/a.xml",
       "via proxy http://env-proxy:3128 (from the environment)"},
      {{{"HTTP_PROXY", "env-proxy:3128"}},
       {},
       "http://apps.example/a.xml",
       "via proxy http://env-proxy:3128 (from the environment)"},
      // curl's rule: an https address takes only https_proxy, then all_proxy.
      {{{"http_proxy", "http://env-proxy:3128"}}, {}, "https://apps.example/a.xml", "direct"},
      {{{"http_proxy", "http://env-proxy:3128"}, {"HTTPS_PROXY", "http://tls-proxy:8443"}},
       {},
       "https://apps.example/a.xml",
       "via proxy http://tls-proxy:8443 (from the environment)"},
      {{{"all_proxy", "socks5h://socks:1080"}},
       {},
       "https://apps.example/a.xml",
       "via proxy socks5h://socks:1080 (from the environment)"},
      {{{"http_proxy", "http://env-proxy:3128"}, {"no_proxy", ".corp.example,localhost"}},
       {},
       "http://files.corp.example/f.zip",
       "direct"},
      {{{"http_proxy", "http://env-proxy:3128"}, {"NO_PROXY", ".corp.example"}},
       {},
       "http://files.other.example/f.zip",
       "via proxy http://env-proxy:3128 (from the environment)"},
      {{{"http_proxy", "http://env-proxy:3128"}},
       {TProxyOverride::pkProxy, "http://cli-proxy:8080"},
       "http://apps.example/a.xml",
       "via proxy http://cli-proxy:8080 (from the command line)"},
      {{{"http_proxy", "http://env-proxy:3128"}, {"no_proxy", "apps.example"}},
       {TProxyOverride::pkProxy, "cli-proxy:8080"},
       "http://apps.example/a.xml",
       "via proxy http://cli-proxy:8080 (from the command line)"},
      {{{"http_proxy", "http://env-proxy:3128"}, {"https_proxy", "http://env-proxy:3128"}},
       {TProxyOverride::pkNoProxy, ""},
       "https://apps.example/a.xml",
       "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.routes);
    test::TProxyVariables variables;
    for (const auto& [name, value] : c.environment) variables.Set(name, value);
    SetProxyOverride(c.choice);
    EXPECT_EQ(Routes(c.url), c.routes);
    const std::vector<TProxyRoute> routes = ProxyRoutesFor(c.url);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].Source, c.choice.Kind != TProxyOverride::pkNone
                                    ? TProxySource::psCommandLine
                                    : TProxySource::psEnvironment);
  }
  {
    test::TProxyVariables variables;
    variables.Set("http_proxy", "http://jane:secret@env-proxy:3128");
    SetProxyOverride({});
    const TProxyRoute route = ProxyRoutesFor("http://apps.example/").front();
    EXPECT_EQ(route.User, "jane");
    EXPECT_EQ(route.Password, "secret");
    EXPECT_EQ(DescribeRoute(route).find("secret"), std::string::npos);
  }
  EXPECT_THROW(SetProxyOverride({TProxyOverride::pkProxy, "gopher://x:70"}), Error);
}

// The address myIpAddress() gives a PAC file on this machine: the helper resolves the host name.
std::string MyIpAddress() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return "127.0.0.1";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
  ::freeaddrinfo(found);
  return text;
}

// A PAC file served over HTTP names the route of each address: some hosts through one
// proxy or the other, some straight, some with fall-backs, in the order it gives.
TEST(ProxyRoutes, APacFileSendsEachAddressItsOwnWay) {
  SetPacHelperProgram(JORV_PAC_HELPER_EXE);
  const std::string myIp = MyIpAddress();
  test::TTestServer server;
  const std::string pac =
      "function FindProxyForURL(url, host) {\n"
      "  if (host == 'intranet.localhost' || dnsDomainIs(host, '.intranet.localhost'))\n"
      "    return 'DIRECT';\n"
      "  if (shExpMatch(host, '*.cdn.localhost')) return 'PROXY proxy-b.localhost:8080';\n"
      "  if (shExpMatch(host, '*.socks.localhost')) return 'SOCKS 127.0.0.1:1080';\n"
      "  if (shExpMatch(url, 'https://secure.*')) return 'PROXY proxy-a.localhost:3128; DIRECT';\n"
      "  if (/^[0-9]+[.][0-9]+[.][0-9]+[.][0-9]+$/.test(host)) {\n"
      "    if (isInNet(host, '127.16.0.0', '255.255.0.0')) return 'PROXY proxy-a.localhost:3128';\n"
      "    if (isInNet(host, '127.17.0.0', '255.255.0.0')) return 'DIRECT';\n"
      "  }\n"
      "  if (dnsDomainIs(host, '.office.localhost')) {\n"
      "    if (isInNet(myIpAddress(), '" +
      myIp +
      "', '255.255.255.255'))\n"
      "      return 'PROXY proxy-a.localhost:3128; PROXY proxy-b.localhost:8080; DIRECT';\n"
      "    return 'PROXY 127.0.0.1:9';\n"
      "  }\n"
      "  return 'PROXY proxy-b.localhost:8080; DIRECT';\n"
      "}\n";
  server.Respond("/proxy.pac", pac, "application/x-ns-proxy-autoconfig");
  test::TProxyVariables variables;
  variables.Set("http_proxy", "pac+" + server.Url("/proxy.pac"));
  variables.Set("https_proxy", "pac+" + server.Url("/proxy.pac"));

  const std::string a = "via proxy http://proxy-a.localhost:3128 (from the PAC file)";
  const std::string b = "via proxy http://proxy-b.localhost:8080 (from the PAC file)";
  const std::string socks = "via proxy socks5://127.0.0.1:1080 (from the PAC file)";
  const std::string direct = "direct";
  const std::string bThenDirect = b + " | " + direct;
  const struct {
    std::string url;
    std::string routes;
  } cases[] = {
      {"http://intranet.localhost/app.xml", direct},
      {"http://wiki.intranet.localhost/", direct},
      {"https://build.intranet.localhost:8443/app.xml", direct},
      {"http://evilintranet.localhost/", bThenDirect},
      {"http://intranet.localhost.evil.example/", bThenDirect},
      {"http://img.cdn.localhost/a.png", b},
      {"https://js.cdn.localhost/lib.js", b},
      {"http://a.b.cdn.localhost:81/x", b},
      {"http://cdn.localhost/", bThenDirect},
      {"http://gw.socks.localhost/", socks},
      {"https://secure.example.org/app.xml", a + " | " + direct},
      {"http://secure.example.org/app.xml", bThenDirect},
      {"http://127.16.0.5:8080/app.xml", a},
      {"https://127.16.200.1/app.xml", a},
      {"http://127.17.0.9/app.xml", direct},
      {"http://127.17.255.254:81/", direct},
      {"http://127.18.0.1/", bThenDirect},
      {"http://172.16.0.1/", bThenDirect},
      {"http://mail.office.localhost/", a + " | " + b + " | " + direct},
      {"https://files.office.localhost/f.zip", a + " | " + b + " | " + direct},
      {"http://www.example.com/", bThenDirect},
      {"https://downloads.example.net:8443/pkg.zip", bThenDirect},
  };
  std::cout << "myIpAddress() = " << myIp << "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string routes = Routes(c.url);
    std::cout << std::left << std::setw(48) << c.url << routes << "\n";
    EXPECT_EQ(routes, c.routes);
  }
  EXPECT_EQ(server.Requests().size(), 1u) << "the PAC file is read once";
}

}  // namespace
}  // namespace jorv
