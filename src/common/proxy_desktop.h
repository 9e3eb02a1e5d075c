#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/proxy_route.h"

namespace jorv {

// The proxy settings of the user's desktop, as one value.
struct TDesktopProxySettings {
  enum TMode {
    dmNone,     // straight out
    dmManual,   // a proxy per scheme
    dmPacFile,  // the PAC file at PacUrl
    dmWpad,     // the PAC file WPAD finds by name
  } Mode = dmNone;
  // dmManual: the proxy of http addresses, that of https addresses, and the one that
  // serves an address whose own is unset.
  std::optional<TProxyRoute> Http;
  std::optional<TProxyRoute> Https;
  std::optional<TProxyRoute> Socks;
  std::string PacUrl;
  // Hosts that go straight out whatever the mode, a list as NoProxyCovers reads it;
  // with ExceptionsReversed, the only hosts that take a proxy.
  std::string Exceptions;
  bool ExceptionsReversed = false;
};

// The settings of the desktop that XDG_CURRENT_DESKTOP names first: GNOME and the
// desktops that keep theirs in the same place (Unity, Cinnamon, Budgie, Pantheon)
// through GSettings, KDE from its kioslaverc files; dmNone for any other or none.
TDesktopProxySettings ReadDesktopProxySettings();

// org.gnome.system.proxy through GSettings, with the backend GSettings picks
// (GSETTINGS_BACKEND); dmNone when the schema is not installed.
TDesktopProxySettings ReadGnomeProxySettings();

// The group "Proxy Settings" of KDE's kioslaverc: the files of XDG_CONFIG_DIRS, then the
// user's below XDG_CONFIG_HOME (~/.config); a file larger than 1 MiB is passed over.
TDesktopProxySettings ReadKdeProxySettings();

// The settings that kioslaverc texts give, lowest priority first: an entry of a later
// text replaces the earlier one unless that is locked ("[$i]", on the entry or on its
// group). With ProxyType 4 the proxy entries name environment variables that hold the
// addresses.
TDesktopProxySettings KdeProxySettings(const std::vector<std::string>& texts);

// The routes the settings give url, in order; never empty. A PAC file runs as
// RoutesFromPacFile says. Any thread; throws EHTTPClient (hfCancelled) when shouldAbort
// stops a PAC file's run.
std::vector<TProxyRoute> DesktopRoutesFor(const TDesktopProxySettings& settings,
                                          const std::string& url,
                                          const std::function<bool()>& shouldAbort);

}  // namespace jorv
