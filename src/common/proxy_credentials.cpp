#include "common/proxy_credentials.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/errors.h"
#include "common/owned_fd.h"
#include "common/strings.h"

namespace jorv {

namespace {

// A credentials file is a few lines; anything longer is not one.
constexpr std::size_t kMaxCredentialsFileSize = 64 * 1024;

struct TSession {
  std::mutex Mutex;
  TProxyPrompt Prompt;
  std::map<std::string, TProxyCredentials> Taken;  // proxy -> credentials it let through
};

TSession& Session() {
  static TSession* session = new TSession;  // workers may outlive statics
  return *session;
}

const SecretSchema& Schema() {
  static const SecretSchema schema = {
      "org.jorv.Launcher.ProxyCredentials",
      SECRET_SCHEMA_NONE,
      {{"proxy", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return schema;
}

// Without a session bus libsecret would try to start one: nobody is there to ask.
bool HasSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && *address;
}

// The proxy as written in the file, in the form routes use.
std::string ComparableProxy(const std::string& text) {
  try {
    return ParseProxyAddress(text, TProxySource::psEnvironment).Proxy;
  } catch (const Error&) {
    return {};
  }
}

std::string ReadPrivateFile(const std::string& path, std::string* warning) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  const TOwnedFd file(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return {};
  if ((status.st_mode & 077) != 0 || status.st_uid != ::geteuid()) {
    if (warning) {
      *warning = "Ignored " + path +
                 ": others may read or change it (it must belong to you with mode 0600)";
    }
    return {};
  }
  if (static_cast<std::size_t>(status.st_size) > kMaxCredentialsFileSize) {
    if (warning) *warning = "Ignored " + path + ": it is larger than 64 KiB";
    return {};
  }
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  text.resize(done);
  return text;
}

}  // namespace

void SetProxyPrompt(TProxyPrompt prompt) {
  const std::lock_guard lock(Session().Mutex);
  Session().Prompt = std::move(prompt);
}

std::string ProxyCredentialsFilePath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = IncludeTrailingPathDelimiter(home ? home : "") + ".config";
  }
  return IncludeTrailingPathDelimiter(base) + "jorv-launcher/proxy-credentials";
}

std::optional<TProxyCredentials> CredentialsFromFile(const std::string& proxy,
                                                     std::string* warning) {
  const std::string text = ReadPrivateFile(ProxyCredentialsFilePath(), warning);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::size_t proxyEnd = line.find_first_of(" \t", first);
    if (proxyEnd == std::string::npos) continue;
    const std::size_t userStart = line.find_first_not_of(" \t", proxyEnd);
    if (userStart == std::string::npos) continue;
    const std::size_t userEnd = line.find_first_of(" \t", userStart);
    if (userEnd == std::string::npos) continue;
    const std::size_t passwordStart = line.find_first_not_of(" \t", userEnd);
    if (ComparableProxy(line.substr(first, proxyEnd - first)) != proxy) continue;
    TProxyCredentials credentials;
    credentials.User = line.substr(userStart, userEnd - userStart);
    if (passwordStart != std::string::npos) credentials.Password = line.substr(passwordStart);
    return credentials;
  }
  return std::nullopt;
}

std::string ProxyLoginNeededMessage(const std::string& proxy) {
  const std::string bare = proxy.substr(proxy.find("://") == std::string::npos ? 0 : proxy.find("://") + 3);
  const std::string scheme = proxy.substr(0, proxy.find("://"));
  return "The proxy " + proxy +
         " asks for a user name and password (407 Proxy Authentication Required) and has "
         "none it accepts. Give them in the proxy address (http_proxy=" + scheme +
         "://USER:PASSWORD@" + bare + " or --proxy " + scheme + "://USER:PASSWORD@" + bare +
         "), or as a line \"" + proxy + " USER PASSWORD\" in " + ProxyCredentialsFilePath() +
         " (mode 0600)";
}

// The secret is "USER\nPASSWORD": one lookup brings both, and no item objects are made.
std::optional<TProxyCredentials> SecretStoreLookup(const std::string& proxy) {
  if (!HasSessionBus()) return std::nullopt;
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(&Schema(), nullptr, &error, "proxy", proxy.c_str(), nullptr);
  if (error) g_error_free(error);
  if (!secret) return std::nullopt;
  const std::string text = secret;
  secret_password_free(secret);
  const std::size_t newline = text.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  return TProxyCredentials{text.substr(0, newline), text.substr(newline + 1)};
}

bool SecretStoreKeep(const std::string& proxy, const TProxyCredentials& credentials,
                     std::string* error) {
  if (!HasSessionBus()) {
    if (error) *error = "no desktop session bus";
    return false;
  }
  GError* failure = nullptr;
  secret_password_clear_sync(&Schema(), nullptr, &failure, "proxy", proxy.c_str(), nullptr);
  if (failure) {
    g_error_free(failure);
    failure = nullptr;
  }
  const std::string label = "Jorv Launcher: proxy " + proxy;
  if (credentials.User.find('\n') != std::string::npos) {
    if (error) *error = "a user name with a line break";
    return false;
  }
  std::string secret = credentials.User + "\n" + credentials.Password;
  const gboolean kept = secret_password_store_sync(
      &Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &failure,
      "proxy", proxy.c_str(), "user", credentials.User.c_str(), nullptr);
  std::fill(secret.begin(), secret.end(), '\0');
  if (failure) {
    if (error) *error = failure->message;
    g_error_free(failure);
    return false;
  }
  return kept;
}

TProxyLogin::TProxyLogin(const TProxyRoute& route, TProxyPrompt prompt)
    : proxy_(route.Proxy), prompt_(std::move(prompt)) {
  if (route.HasCredentials) queued_.push_back(TProxyCredentials{route.User, route.Password});
  {
    TSession& session = Session();
    const std::lock_guard lock(session.Mutex);
    if (const auto taken = session.Taken.find(proxy_); taken != session.Taken.end())
      queued_.insert(queued_.begin(), taken->second);
  }
  if (queued_.empty() && !NextStored()) queued_.push_back(std::nullopt);
  current_ = queued_.front();
  queued_.erase(queued_.begin());
}

// Queues the file's and the secret store's entries; false when neither has one.
bool TProxyLogin::NextStored() {
  bool any = false;
  if (auto fromFile = CredentialsFromFile(proxy_)) {
    queued_.push_back(std::move(fromFile));
    any = true;
  }
  if (auto fromStore = SecretStoreLookup(proxy_)) {
    queued_.push_back(std::move(fromStore));
    any = true;
  }
  return any;
}

bool TProxyLogin::Refused() {
  if (!queued_.empty()) {
    current_ = queued_.front();
    queued_.erase(queued_.begin());
    return true;
  }
  TProxyPrompt prompt = prompt_;
  if (!prompt) {
    const std::lock_guard lock(Session().Mutex);
    prompt = Session().Prompt;
  }
  if (!prompt) return false;
  const std::optional<TProxyPromptAnswer> answer = prompt(proxy_, current_.has_value());
  if (!answer) return false;
  current_ = answer->Credentials;
  remember_ = answer->Remember;
  prompted_ = true;
  return true;
}

std::string TProxyLogin::Accepted() {
  if (!current_) return {};
  {
    const std::lock_guard lock(Session().Mutex);
    Session().Taken[proxy_] = *current_;
  }
  if (!prompted_ || !remember_) return {};
  remember_ = false;
  std::string error;
  if (SecretStoreKeep(proxy_, *current_, &error)) return {};
  return "Could not remember the credentials of the proxy " + proxy_ + ": " + error;
}

}  // namespace jorv
