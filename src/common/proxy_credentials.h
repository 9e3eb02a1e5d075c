#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/proxy_route.h"

namespace jorv {

struct TProxyCredentials {
  std::string User;
  std::string Password;
};

// What the user typed when a proxy asked: remember keeps it in the desktop's secret
// store once the proxy has taken it.
struct TProxyPromptAnswer {
  TProxyCredentials Credentials;
  bool Remember = false;
};

// Asks the user for the credentials of proxy ("scheme://host:port"); refusedBefore
// says that the proxy turned down the last ones. None when the user declines. Called
// from the requesting thread.
using TProxyPrompt =
    std::function<std::optional<TProxyPromptAnswer>(const std::string& proxy, bool refusedBefore)>;

// Set once by a program with a window, before any request; none means no one can be
// asked (a 407 then ends the request with an error that says how to give credentials).
void SetProxyPrompt(TProxyPrompt prompt);

// The file of proxy credentials: $XDG_CONFIG_HOME/jorv-launcher/proxy-credentials
// ($HOME/.config when unset). One line per proxy, "PROXY USER PASSWORD", PROXY as in
// http_proxy, the password the rest of the line; "#" starts a comment line. It is read
// only when nobody but its owner may read or write it (mode 0600).
std::string ProxyCredentialsFilePath();

// The entry of the credentials file for proxy; none when the file is missing,
// unreadable, open to others (said in warning), or has no line for it.
std::optional<TProxyCredentials> CredentialsFromFile(const std::string& proxy,
                                                     std::string* warning = nullptr);

// The error for a proxy that wants credentials nobody gave: it names the proxy and the
// two ways to give them, never a secret.
std::string ProxyLoginNeededMessage(const std::string& proxy);

// The credentials to offer one proxy for one request, one source after the other:
// those written in its address; those taken earlier in this process; the credentials
// file; the desktop's secret store; none at all (so Negotiate may use the user's
// Kerberos ticket); then the prompt, as long as the user answers.
class TProxyLogin {
 public:
  // prompt asks the user; none: the process's (SetProxyPrompt).
  explicit TProxyLogin(const TProxyRoute& route, TProxyPrompt prompt = {});

  // The credentials to send now; none: send none of ours.
  const std::optional<TProxyCredentials>& Current() const { return current_; }
  // The proxy answered 407 to Current(): moves to the next source. False when no
  // source is left, or when the user declined.
  bool Refused();
  // The proxy let the request through with Current(): later requests start with it,
  // and an answer the user asked to remember goes to the secret store. Returns a
  // warning for the log when that store failed, else "".
  std::string Accepted();

 private:
  bool NextStored();

  std::string proxy_;
  TProxyPrompt prompt_;
  std::vector<std::optional<TProxyCredentials>> queued_;  // next first
  std::optional<TProxyCredentials> current_;
  bool prompted_ = false;
  bool remember_ = false;
};

// The desktop's secret store (libsecret), keyed by the proxy address. Both are quiet
// no-ops without a session bus; store returns whether the secret was kept.
std::optional<TProxyCredentials> SecretStoreLookup(const std::string& proxy);
bool SecretStoreKeep(const std::string& proxy, const TProxyCredentials& credentials,
                     std::string* error = nullptr);

}  // namespace jorv
