#pragma once

#include <functional>
#include <string>
#include <vector>

namespace jorv {

// Where the choice of a proxy came from, said in the log beside the route.
enum class TProxySource {
  psCommandLine,  // --proxy / --no-proxy
  psEnvironment,  // http_proxy, https_proxy, all_proxy, no_proxy (either case)
  psPacFile,      // a PAC file named by the environment ("pac+http://...")
  psWpad,         // WPAD, asked for by the environment ("wpad://")
  psSystem,       // the proxies set by hand in the desktop's settings (GNOME, KDE)
};

// One way out for a request: straight to the server, or through one proxy.
struct TProxyRoute {
  // "scheme://host:port" of the proxy, without credentials; empty for a direct route.
  std::string Proxy;
  // Credentials written in the address that named the proxy, percent-decoded.
  std::string User;
  std::string Password;
  bool HasCredentials = false;
  TProxySource Source = TProxySource::psSystem;

  bool Direct() const { return Proxy.empty(); }
};

// What the command line says, deciding over everything else.
struct TProxyOverride {
  enum TKind { pkNone, pkProxy, pkNoProxy } Kind = pkNone;
  std::string Proxy;  // pkProxy: the address given
};

// Main thread, before any request: the command line's choice for the whole run.
void SetProxyOverride(const TProxyOverride& choice);

// The routes to try for url, in order; never empty. The command line decides when it
// spoke; otherwise the proxy variables of the environment when any is set (as curl
// reads them: an https address takes https_proxy, then all_proxy; "pac+URL" names a
// PAC file and "wpad://" the one WPAD finds by name, both run as RoutesFromPacFile
// says); otherwise the desktop's settings as ReadDesktopProxySettings finds them, read
// once per process, their PAC file or WPAD run the same way. A PAC list keeps its order
// and its DIRECT entries. Any thread; throws EHTTPClient (hfCancelled) when shouldAbort stops
// a PAC file's run.
std::vector<TProxyRoute> ProxyRoutesFor(const std::string& url,
                                        const std::function<bool()>& shouldAbort = {});

// "via proxy http://proxy:3128 (from the PAC file)", or "direct" for a direct route.
std::string DescribeRoute(const TProxyRoute& route);

// A proxy address as a user writes it ("proxy:3128", "http://user:pw@proxy:3128/")
// split into its clean form and its credentials. Throws Error when it is no
// address of a proxy scheme curl speaks (http, https, socks4, socks4a, socks5, socks5h).
TProxyRoute ParseProxyAddress(const std::string& text, TProxySource source);

// Overwrites with '*', in place, the user and password of a proxy address given on
// the command line: whatever stands between "://" (or the start) and the last "@".
// The process's command line, which every user can read (/proc/PID/cmdline, ps),
// then no longer shows them; the length of the argument stays as it was.
void HideCredentialsInArgument(char* argument);

// Whether host (and port) is named by a no_proxy list: "*", a host or domain
// (".example.com", "*.example.com" or "example.com" also covers its subdomains), an
// address, each optionally with ":port", or a range of addresses ("10.0.0.0/8",
// "fd00::/8"); entries are separated by commas or blanks.
bool NoProxyCovers(const std::string& noProxy, const std::string& host, int port);

// The lower-cased host (brackets kept off an IPv6 address) and the port of an http or
// https url, the scheme's default port when it names none; host is empty when url has
// none.
struct THostAndPort {
  std::string Scheme;
  std::string Host;
  int Port = 0;
};
THostAndPort HostAndPortOf(const std::string& url);

}  // namespace jorv
