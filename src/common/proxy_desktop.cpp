/*
 * Reads the current desktop's proxy settings into one TDesktopProxySettings and turns that value
 * into routes for a URL. ReadDesktopProxySettings picks GNOME or KDE from XDG_CURRENT_DESKTOP.
 * GNOME values come through the TGSettings wrapper, one schema per object. KDE collects kioslaverc
 * texts from the XDG config folders, lowest priority first, and KdeProxySettings merges them
 * through ReadKioslaverc, which keeps a shared map of entries and a set of locks across texts.
 * DesktopRoutesFor checks the exceptions first, then answers from the manual proxies or hands the
 * URL to RoutesFromPacFile.
 */
#include "common/proxy_desktop.h"

#include <gio/gio.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "common/errors.h"
#include "common/files.h"
#include "common/proxy_pac.h"
#include "common/strings.h"

namespace jorv {

namespace {

// A kioslaverc larger than this is no settings file.
constexpr std::size_t kMaxKioslavercSize = 1 << 20;

// An unset variable and an empty one both read as "", so callers fall back to their defaults in
// either case.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The parts of a colon-separated list, empty ones left out.
std::vector<std::string> ColonList(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The `<=` lets the text after the last colon be read. For "a::b" this yields "a", then an empty
  // part that is skipped, then "b". For "" one empty part is skipped and the loop ends.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(':', start), text.size());
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A PAC file's address as a desktop writes it: a bare path is a local file.
std::string PacAddress(std::string_view text) {
  const std::string address = TrimmedBlanks(text);
  return StartsStr("/", address) ? "file://" + address : address;
}

// The proxy at host and port, spoken to in scheme; none when either is unset or no
// address comes of them. A scheme written before the host is passed over.
std::optional<TProxyRoute> ProxyAt(std::string host, int port, const std::string& scheme) {
  host = TrimmedBlanks(host);
  if (const std::size_t separator = host.find("://"); separator != std::string::npos)
    host.erase(0, separator + 3);
  while (EndsStr(host, "/")) host.pop_back();
  if (host.empty() || port <= 0 || port > 65535) return std::nullopt;
  // A bare IPv6 literal such as "fd00::1" becomes "[fd00::1]", so the port appended after it
  // cannot be read as part of the address.
  if (host.find(':') != std::string::npos && !StartsStr("[", host)) host = "[" + host + "]";
  try {
    return ParseProxyAddress(scheme + "://" + host + ":" + std::to_string(port),
                             TProxySource::psSystem);
  } catch (const Error&) {
    // An address ParseProxyAddress rejects means no proxy rather than an error out of reading the
    // settings.
    return std::nullopt;
  }
}

// One schema of GSettings, read through the values' types so that a missing key or
// one of another type reads as unset rather than ending the process.
class TGSettings {
 public:
  explicit TGSettings(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not owned
    // TRUE also searches the parent schema sources. When the schema is not installed, schema_
    // stays null and every getter returns its unset default.
    if (source) schema_ = g_settings_schema_source_lookup(source, id, TRUE);
    if (schema_) settings_ = g_settings_new_full(schema_, nullptr, nullptr);
  }
  ~TGSettings() {
    if (settings_) g_object_unref(settings_);
    if (schema_) g_settings_schema_unref(schema_);
  }
  // Copies are barred because the destructor drops both references; a copy would drop them twice.
  TGSettings(const TGSettings&) = delete;
  TGSettings& operator=(const TGSettings&) = delete;

  bool Found() const { return settings_ != nullptr; }

  std::string String(const char* key) const {
    GVariant* value = Value(key, G_VARIANT_TYPE_STRING);
    // The string belongs to the variant, so it is copied into text before the unref.
    std::string text = value ? g_variant_get_string(value, nullptr) : "";
    if (value) g_variant_unref(value);
    return text;
  }
  int Int(const char* key) const {
    GVariant* value = Value(key, G_VARIANT_TYPE_INT32);
    const int number = value ? g_variant_get_int32(value) : 0;
    if (value) g_variant_unref(value);
    return number;
  }
  bool Bool(const char* key) const {
    GVariant* value = Value(key, G_VARIANT_TYPE_BOOLEAN);
    const bool flag = value && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    return flag;
  }
  std::vector<std::string> Strings(const char* key) const {
    std::vector<std::string> list;
    GVariant* value = Value(key, G_VARIANT_TYPE_STRING_ARRAY);
    if (!value) return list;
    const gchar** items = g_variant_get_strv(value, nullptr);
    for (const gchar** item = items; item && *item; ++item) list.emplace_back(*item);
    // The array from g_variant_get_strv is freed, but its strings belong to the variant; they were
    // copied into list before the unref.
    g_free(items);
    g_variant_unref(value);
    return list;
  }

 private:
  // The value of key, or none when the schema lacks it or it has another type.
  GVariant* Value(const char* key, const GVariantType* type) const {
    // The key is checked first because g_settings_get_value aborts on a key the schema lacks.
    if (!settings_ || !g_settings_schema_has_key(schema_, key)) return nullptr;
    GVariant* value = g_settings_get_value(settings_, key);
    if (value && !g_variant_is_of_type(value, type)) {
      g_variant_unref(value);
      return nullptr;
    }
    return value;
  }

  GSettingsSchema* schema_ = nullptr;
  GSettings* settings_ = nullptr;
};

// Only host and port are read, so the https and socks proxies never carry credentials.
std::optional<TProxyRoute> GnomeProxy(const char* schema, const std::string& scheme) {
  const TGSettings settings(schema);
  return ProxyAt(settings.String("host"), settings.Int("port"), scheme);
}

// KConfig's escapes in a value: \s \t \n \r and \\; any other keeps the character.
std::string KdeUnescaped(std::string_view text) {
  std::string value;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as is. So "a\\sb" gives "a b",
    // and "\\x" gives "x".
    if (text[i] != '\\' || i + 1 == text.size()) {
      value += text[i];
      continue;
    }
    const char next = text[++i];
    value += next == 's'   ? ' '
             : next == 't' ? '\t'
             : next == 'n' ? '\n'
             : next == 'r' ? '\r'
                           : next;
  }
  return value;
}

// The entries of the group "Proxy Settings" in a kioslaverc text, over those of earlier
// texts; a name in locked keeps its earlier value, and "" in locked holds the whole group.
void ReadKioslaverc(std::string_view text, std::map<std::string, std::string>& entries,
                    std::set<std::string>& locked) {
  bool inGroup = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = TrimmedBlanks(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // "[Proxy Settings]", maybe followed by "[$i]"; "[Proxy Settings][Sub]" is another group.
      inGroup = line.compare(0, 16, "[Proxy Settings]") == 0;
      const std::string rest = inGroup ? line.substr(16) : "";
      // "[Proxy Settings][Sub]" leaves rest "[Sub]" and so is another group.
      if (inGroup && !rest.empty() && rest != "[$i]") inGroup = false;
      // Once an earlier text has locked the whole group, every later "[Proxy Settings]" is
      // skipped.
      if (inGroup && locked.count("")) inGroup = false;
      // The lock is set only after the check above, so the locking text's own entries are still
      // read.
      if (inGroup && rest == "[$i]") locked.insert("");
      continue;
    }
    if (!inGroup) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = TrimmedBlanks(std::string_view(line).substr(0, equals));
    bool lockedHere = false;
    if (const std::size_t bracket = key.find('['); bracket != std::string::npos) {
      const std::string options = key.substr(bracket);
      if (options.find("[$") != 0) continue;  // a translation ("key[de]")
      // "ProxyType[$i]" gives the key "ProxyType", locked after this line.
      lockedHere = options.find('i') != std::string::npos;
      key = TrimmedBlanks(std::string_view(key).substr(0, bracket));
    }
    // A lock from an earlier text wins. Without a lock, a repeated key in the same text keeps its
    // last value.
    if (locked.count(key)) continue;
    entries[key] = KdeUnescaped(TrimmedBlanks(std::string_view(line).substr(equals + 1)));
    // The lock is inserted after the write, so the locking entry itself takes effect.
    if (lockedHere) locked.insert(key);
  }
}

// A proxy as KDE writes it, "http://proxy 3128" or "http://proxy:3128"; without a
// scheme it is spoken to in scheme. "socks://" is SOCKS 5.
std::optional<TProxyRoute> KdeProxy(std::string text, const std::string& scheme) {
  text = TrimmedBlanks(text);
  if (text.empty()) return std::nullopt;
  std::size_t separator = text.find("://");
  if (separator == std::string::npos) {
    text = scheme + "://" + text;
    separator = scheme.size();
  }
  if (AsciiLowerCase(text.substr(0, separator)) == "socks")
    text = "socks5" + text.substr(separator);
  if (const std::size_t blank = text.find_last_of(" \t"); blank != std::string::npos) {
    text = TrimmedBlanks(std::string_view(text).substr(0, blank)) + ":" +
           TrimmedBlanks(std::string_view(text).substr(blank + 1));
  }
  try {
    return ParseProxyAddress(text, TProxySource::psSystem);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The desktop XDG_CURRENT_DESKTOP names first among those whose proxy settings are read.
enum class TDesktop { dkOther, dkGnome, dkKde };

TDesktop CurrentDesktop() {
  // The first recognised name wins and unknown names are passed over, so "ubuntu:GNOME" reads as
  // GNOME.
  for (const std::string& name : ColonList(Variable("XDG_CURRENT_DESKTOP"))) {
    const std::string lower = AsciiLowerCase(name);
    if (lower == "kde") return TDesktop::dkKde;
    if (lower == "gnome" || lower == "unity" || lower == "x-cinnamon" || lower == "cinnamon" ||
        lower == "budgie" || lower == "pantheon") {
      return TDesktop::dkGnome;
    }
  }
  return TDesktop::dkOther;
}

TProxyRoute DirectRoute() {
  // A route with no proxy set, marked as coming from the system settings; the tests show it
  // described as "direct".
  TProxyRoute route;
  route.Source = TProxySource::psSystem;
  return route;
}

}  // namespace

TDesktopProxySettings ReadDesktopProxySettings() {
  switch (CurrentDesktop()) {
    case TDesktop::dkGnome:
      return ReadGnomeProxySettings();
    case TDesktop::dkKde:
      return ReadKdeProxySettings();
    case TDesktop::dkOther:
      break;
  }
  // An empty value has Mode dmNone, which DesktopRoutesFor answers with a direct route.
  return {};
}

TDesktopProxySettings ReadGnomeProxySettings() {
  TDesktopProxySettings settings;
  const TGSettings proxy("org.gnome.system.proxy");
  if (!proxy.Found()) return settings;
  for (const std::string& host : proxy.Strings("ignore-hosts")) {
    // The hosts are joined with commas into the list form that NoProxyCovers reads.
    if (!settings.Exceptions.empty()) settings.Exceptions += ",";
    settings.Exceptions += host;
  }
  const std::string mode = proxy.String("mode");
  if (mode == "auto") {
    settings.PacUrl = PacAddress(proxy.String("autoconfig-url"));
    settings.Mode =
        settings.PacUrl.empty() ? TDesktopProxySettings::dmWpad : TDesktopProxySettings::dmPacFile;
  } else if (mode == "manual") {
    settings.Mode = TDesktopProxySettings::dmManual;
    const TGSettings http("org.gnome.system.proxy.http");
    settings.Http = ProxyAt(http.String("host"), http.Int("port"), "http");
    // Credentials are taken only when an http proxy was found and authentication is on.
    if (settings.Http && http.Bool("use-authentication")) {
      settings.Http->User = http.String("authentication-user");
      settings.Http->Password = http.String("authentication-password");
      settings.Http->HasCredentials = true;
    }
    // The https proxy is spoken to in plain http, just as the http one is.
    settings.Https = GnomeProxy("org.gnome.system.proxy.https", "http");
    settings.Socks = GnomeProxy("org.gnome.system.proxy.socks", "socks5");
  }
  return settings;
}

TDesktopProxySettings ReadKdeProxySettings() {
  std::vector<std::string> folders;
  const std::string systemFolders = Variable("XDG_CONFIG_DIRS");
  for (const std::string& folder : ColonList(systemFolders.empty() ? "/etc/xdg" : systemFolders))
    folders.insert(folders.begin(), folder);  // the first named decides over the others
  const std::string userFolder = Variable("XDG_CONFIG_HOME");
  folders.push_back(userFolder.empty() ? Variable("HOME") + "/.config" : userFolder);
  std::vector<std::string> texts;
  for (const std::string& folder : folders) {
    try {
      texts.push_back(
          ReadWholeFile(IncludeTrailingPathDelimiter(folder) + "kioslaverc", kMaxKioslavercSize));
    } catch (const EInOutError&) {
      // None there, or not one to read: the other files decide.
    }
  }
  return KdeProxySettings(texts);
}

TDesktopProxySettings KdeProxySettings(const std::vector<std::string>& texts) {
  std::map<std::string, std::string> entries;
  std::set<std::string> locked;
  for (const std::string& text : texts) ReadKioslaverc(text, entries, locked);
  const auto entry = [&](const char* key) {
    const auto found = entries.find(key);
    return found == entries.end() ? std::string() : found->second;
  };
  TDesktopProxySettings settings;
  const std::string type = entry("ProxyType");
  // ProxyType 0, or any value not handled here, leaves dmNone.
  if (type == "1" || type == "4") {
    // 4: each entry names the environment variable that holds its value.
    const auto value = [&](const char* key) {
      // With type 4, "httpProxy=JORV_TEST_KDE_PROXY" reads that variable's value.
      // ReversedException below is always read directly, not through a variable.
      return type == "4" ? Variable(entry(key).c_str()) : entry(key);
    };
    settings.Mode = TDesktopProxySettings::dmManual;
    settings.Http = KdeProxy(value("httpProxy"), "http");
    settings.Https = KdeProxy(value("httpsProxy"), "http");
    settings.Socks = KdeProxy(value("socksProxy"), "socks5");
    settings.Exceptions = value("NoProxyFor");
    settings.ExceptionsReversed = AsciiLowerCase(entry("ReversedException")) == "true";
  } else if (type == "2") {
    settings.PacUrl = PacAddress(entry("Proxy Config Script"));
    // An empty script address keeps dmNone rather than choosing WPAD.
    if (!settings.PacUrl.empty()) settings.Mode = TDesktopProxySettings::dmPacFile;
  } else if (type == "3") {
    settings.Mode = TDesktopProxySettings::dmWpad;
  }
  return settings;
}

std::vector<TProxyRoute> DesktopRoutesFor(const TDesktopProxySettings& settings,
                                          const std::string& url,
                                          const std::function<bool()>& shouldAbort) {
  const std::vector<TProxyRoute> direct = {DirectRoute()};
  const THostAndPort target = HostAndPortOf(url);
  const bool listed = NoProxyCovers(settings.Exceptions, target.Host, target.Port);
  // A host is direct when it is listed and the list is not reversed, or unlisted and the list is
  // reversed. With NoProxyFor=apps.example reversed, apps.example is listed and so takes the
  // proxy. This check comes before any PAC file is fetched.
  if (settings.Mode == TDesktopProxySettings::dmNone || listed != settings.ExceptionsReversed)
    return direct;
  switch (settings.Mode) {
    case TDesktopProxySettings::dmManual: {
      const std::optional<TProxyRoute>& own =
          target.Scheme == "https" ? settings.Https : settings.Http;
      if (own) return {*own};
      if (settings.Socks) return {*settings.Socks};
      return direct;
    }
    case TDesktopProxySettings::dmPacFile:
      return RoutesFromPacFile(settings.PacUrl, url, TProxySource::psPacFile, shouldAbort);
    case TDesktopProxySettings::dmWpad:
      return RoutesFromPacFile(std::string(kWpadAddress), url, TProxySource::psWpad, shouldAbort);
    case TDesktopProxySettings::dmNone:
      break;
  }
  return direct;
}

}  // namespace jorv
