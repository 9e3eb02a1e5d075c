#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/http_client.h"
#include "common/logger.h"
#include "common/threads.h"
#include "common/worker.h"
#include "format/document.h"

namespace jorv {

// The launcher's own folders a run reads and writes, besides the destination.
struct TRunFolders {
  std::string SessionLogs;   // one file per run
  std::string RuntimeStore;  // the shared runtime store; empty: each archive unpacks alone
  std::string KeptTrust;     // the trust updates taken so far
  // What "${cacheDir}", "${appDir}", "${iconPath}" stand for in a document, and the home folder.
  TExpansionContext Expansion;
};

// A client for one worker's transfers, with its connect and stall time-outs.
using THttpClientFactory =
    std::function<std::unique_ptr<THttpClient>(int connectTimeoutMs, int ioTimeoutMs)>;

// What a run is handed instead of reaching for it: built once in each front end's
// main and handed by the run to each piece that needs it; tests hand in their own.
struct TRunServices {
  // The session log every line of the run goes to, from any thread.
  TLog* Log = nullptr;
  // The wall clock, seconds since 1970: the record's date, an offline start's age, the
  // daily trust ask.
  std::function<std::int64_t()> Now;
  // The way back to the main thread.
  TMainThreadPost Post;
  TRunFolders Folders;
  // Clients through the proxy choice, asking the proxy prompt for a login.
  THttpClientFactory HttpClient;
};

// The process's: MainLogger, the system clock, the main-thread queue, the user's
// folders, and clients through the process's proxy choice that ask proxyPrompt for a
// proxy's login (none: the process's prompt, when there is one).
TRunServices ProcessRunServices(TProxyPrompt proxyPrompt = {});

}  // namespace jorv
