/*
 * Tests the desktop proxy code in three parts. The first covers KDE kioslaverc texts through
 * KdeProxySettings. The second covers GNOME settings read through GSettings' keyfile backend in a
 * scratch folder, along with the choice of desktop. The last covers a desktop PAC file run by the
 * helper against a test server. Each case compares the whole route list as one string built by
 * Routes.
 */
#include "common/proxy_desktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/proxy_pac.h"
#include "support/proxy_environment.h"
#include "support/scratch_dir.h"
#include "support/test_server.h"

namespace jorv {
namespace {

std::string Routes(const TDesktopProxySettings& settings, const std::string& url) {
  std::string text;
  // The empty shouldAbort passed here never stops a PAC run. Routes are joined with " | " so a
  // single comparison checks both their order and their count.
  for (const TProxyRoute& route : DesktopRoutesFor(settings, url, {})) {
    if (!text.empty()) text += " | ";
    text += DescribeRoute(route);
  }
  return text;
}

// The text DescribeRoute gives for a proxy taken from the desktop settings.
std::string Via(const std::string& proxy) {
  return "via proxy " + proxy + " (from the system settings)";
}

// kioslaverc as KDE writes it, each address its own way; files later in the list decide
// over earlier ones unless those lock an entry.
TEST(DesktopProxy, KdeSettingsSendEachAddressItsWay) {
  test::TProxyVariables variables;
  // This is the variable that the ProxyType=4 case names in its httpProxy entry.
  variables.Set("JORV_TEST_KDE_PROXY", "http://env.kde:8080");
  const std::string manual =
      "[Proxy Settings]\n"
      "ProxyType=1\n"
      "httpProxy=http://proxy.kde 3128\n"
      "httpsProxy=http://tls.kde:8443\n"
      "NoProxyFor=localhost,.corp.example, 10.0.0.0/8\n"
      "ReversedException=false\n";
  const std::string off = "[Proxy Settings]\nProxyType=0\n";
  // With {manual, off} the later file turns the proxy off. With ProxyType locked in the first
  // file, only that entry stays, so manual's httpProxy still replaces admin's. A lock on the group
  // keeps admin's proxy. Another group, a "[Sub]" group, a commented line and a translation are
  // all ignored.
  const struct {
    std::vector<std::string> files;  // lowest priority first
    std::string url;
    std::string routes;
  } cases[] = {
      {{manual}, "http://apps.example/a.xml", Via("http://proxy.kde:3128")},
      {{manual}, "https://apps.example/a.xml", Via("http://tls.kde:8443")},
      {{manual}, "http://files.corp.example/f.zip", "direct"},
      {{manual}, "https://10.20.30.40/f.zip", "direct"},
      {{manual}, "http://11.0.0.1/f.zip", Via("http://proxy.kde:3128")},
      {{"[Proxy Settings]\nProxyType=1\nhttpProxy=proxy.kde:3128\nsocksProxy=socks://socks.kde "
        "1080\n"},
       "https://apps.example/",
       Via("socks5://socks.kde:1080")},
      {{"[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.kde 3128\n"
        "NoProxyFor=apps.example\nReversedException=true\n"},
       "http://apps.example/",
       Via("http://proxy.kde:3128")},
      {{"[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.kde 3128\n"
        "NoProxyFor=apps.example\nReversedException=true\n"},
       "http://other.example/",
       "direct"},
      {{"[Proxy Settings]\r\nProxyType=4\r\nhttpProxy=JORV_TEST_KDE_PROXY\r\n"},
       "http://apps.example/",
       Via("http://env.kde:8080")},
      {{off}, "http://apps.example/", "direct"},
      {{manual, off}, "http://apps.example/", "direct"},
      {{off, manual}, "http://apps.example/", Via("http://proxy.kde:3128")},
      {{"[Proxy Settings]\nProxyType[$i]=1\nhttpProxy=http://admin.kde 3128\n", manual, off},
       "http://apps.example/",
       Via("http://proxy.kde:3128")},
      {{"[Proxy Settings][$i]\nProxyType=1\nhttpProxy=http://admin.kde 3128\n", manual, off},
       "http://apps.example/",
       Via("http://admin.kde:3128")},
      {{"[Other]\nProxyType=1\nhttpProxy=http://other.kde 3128\n"
        "[Proxy Settings][Sub]\nProxyType=1\n"
        "[Proxy Settings]\n# ProxyType=1\nProxyType[de]=1\n"},
       "http://apps.example/",
       "direct"},
      {{"[Proxy Settings]\nProxyType=1\nhttpProxy=ftp://proxy.kde 21\n"},
       "http://apps.example/",
       "direct"},
  };
  for (const auto& c : cases) {
    // The last file and the URL together tell the cases apart in a failure.
    SCOPED_TRACE(c.files.back() + c.url);
    EXPECT_EQ(Routes(KdeProxySettings(c.files), c.url), c.routes);
  }
  const TDesktopProxySettings script =
      KdeProxySettings({"[Proxy Settings]\nProxyType=2\nProxy Config Script=/etc/proxy.pac\n"});
  EXPECT_EQ(script.Mode, TDesktopProxySettings::dmPacFile);
  // The bare path from ProxyType=2 becomes a file URL.
  EXPECT_EQ(script.PacUrl, "file:///etc/proxy.pac");
  EXPECT_EQ(KdeProxySettings({"[Proxy Settings]\nProxyType=3\n"}).Mode,
            TDesktopProxySettings::dmWpad);
}

// GNOME's settings through GSettings with its keyfile backend in a scratch folder, and
// the desktop named in XDG_CURRENT_DESKTOP choosing whose settings count.
TEST(DesktopProxy, GnomeSettingsAreReadThroughGSettings) {
  const test::TScratchDir config;
  // The keyfile backend reads glib-2.0/settings/keyfile below XDG_CONFIG_HOME, which is set to
  // this folder below.
  std::filesystem::create_directories(config / "glib-2.0/settings");
  test::WriteFile(config / "glib-2.0/settings/keyfile",
                  "[system/proxy]\n"
                  "mode='manual'\n"
                  "ignore-hosts=['localhost', '192.168.0.0/16', 'fd00::/8', '*.corp.example']\n"
                  "[system/proxy/http]\n"
                  "host='proxy.gnome'\n"
                  "port=3128\n"
                  "use-authentication=true\n"
                  "authentication-user='jane'\n"
                  "authentication-password='secret'\n"
                  "[system/proxy/socks]\n"
                  "host='socks.gnome'\n"
                  "port=1080\n");
  // The same folder serves as the user's KDE config for the "KDE" desktop case later on.
  test::WriteFile(config / "kioslaverc",
                  "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.kde 3128\n");
  test::TProxyVariables variables;
  variables.Set("GSETTINGS_BACKEND", "keyfile");
  variables.Set("XDG_CONFIG_HOME", config.Path());
  // A folder that does not exist, so no system kioslaverc takes part.
  variables.Set("XDG_CONFIG_DIRS", config / "none");

  const TDesktopProxySettings settings = ReadGnomeProxySettings();
  ASSERT_EQ(settings.Mode, TDesktopProxySettings::dmManual);
  ASSERT_TRUE(settings.Http);
  EXPECT_EQ(settings.Http->User, "jane");
  EXPECT_EQ(settings.Http->Password, "secret");
  const struct {
    std::string url;
    std::string routes;
  } cases[] = {
      {"http://apps.example/a.xml", Via("http://proxy.gnome:3128")},
      {"https://apps.example/a.xml", Via("socks5://socks.gnome:1080")},
      {"http://192.168.4.5:8080/a.xml", "direct"},
      {"http://192.169.4.5/a.xml", Via("http://proxy.gnome:3128")},
      {"http://[fd12::1]/a.xml", "direct"},
      {"http://wiki.corp.example/", "direct"},
      {"http://localhost:8080/", "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Routes(settings, c.url), c.routes);
  }

  // "ubuntu:GNOME" passes over the unknown first name. XFCE and an empty value give dmNone, which
  // is direct.
  const struct {
    std::string desktop;
    std::string routes;
  } desktops[] = {
      {"ubuntu:GNOME", Via("http://proxy.gnome:3128")},
      {"X-Cinnamon", Via("http://proxy.gnome:3128")},
      {"KDE", Via("http://proxy.kde:3128")},
      {"XFCE", "direct"},
      {"", "direct"},
  };
  for (const auto& d : desktops) {
    SCOPED_TRACE(d.desktop);
    variables.Set("XDG_CURRENT_DESKTOP", d.desktop);
    EXPECT_EQ(Routes(ReadDesktopProxySettings(), "http://apps.example/"), d.routes);
  }
}

// A PAC file named by the desktop runs in the helper like any other, after the desktop's
// exceptions.
TEST(DesktopProxy, ADesktopsPacFileRunsInTheHelper) {
  SetPacHelperProgram(JORV_PAC_HELPER_EXE);
  test::TTestServer server;
  server.Respond("/desktop.pac",
                 "function FindProxyForURL(url, host) { return 'PROXY a.localhost:3128; DIRECT'; }",
                 "application/x-ns-proxy-autoconfig");
  TDesktopProxySettings settings;
  settings.Mode = TDesktopProxySettings::dmPacFile;
  settings.PacUrl = server.Url("/desktop.pac");
  // The exception is checked before the PAC file is run.
  settings.Exceptions = "intranet.example";
  EXPECT_EQ(Routes(settings, "http://apps.example/a.xml"),
            "via proxy http://a.localhost:3128 (from the PAC file) | direct");
  EXPECT_EQ(Routes(settings, "http://intranet.example/a.xml"), "direct");
  // Across both calls the PAC file is fetched once; the listed host returns direct before
  // RoutesFromPacFile is reached.
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace jorv
