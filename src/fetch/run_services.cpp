/*
 * Builds the process's own run services: the main logger, the system clock in whole seconds,
 * posting onto the main-thread queue, the user's folders, and a factory for HTTP clients that
 * carry the given proxy prompt.
 */
#include "fetch/run_services.h"

#include <ctime>

#include "common/command_line.h"
#include "fetch/kept_trust.h"
#include "format/built_in_trust.h"
#include "install/runtime_store.h"
#include "product/folders.h"

namespace jorv {

TRunServices ProcessRunServices(TProxyPrompt proxyPrompt) {
  TRunServices services;
  services.Log = &MainLogger();
  services.Now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  services.Post = [](const TQueueTarget& target, std::function<void()> call) {
    QueueCall(target, std::move(call));
  };
  services.Folders.SessionLogs = SessionLogFolder();
  services.Folders.RuntimeStore = RuntimeStoreDir();
  services.Folders.KeptTrust = KeptTrustFolder(BuiltInTrust());
  services.Folders.Expansion = {CacheDir(), AppDir(), BundleIconPath(LauncherExecutablePath()),
                                HomeDir()};
  // The prompt is moved into the factory once, and each client made later gets it. An empty prompt
  // leaves the client's own proxy handling untouched.
  services.HttpClient = [proxyPrompt = std::move(proxyPrompt)](int connectTimeoutMs,
                                                               int ioTimeoutMs) {
    auto client = std::make_unique<THttpClient>(connectTimeoutMs, ioTimeoutMs);
    if (proxyPrompt) client->SetProxyPrompt(proxyPrompt);
    return client;
  };
  return services;
}

}  // namespace jorv
