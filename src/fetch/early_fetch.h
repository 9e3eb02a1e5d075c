#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/http_client.h"
#include "product/location.h"

namespace jorv {

// A descriptor as the server gave it for one request, or why there is none.
struct TFetchedDocument {
  std::string Document;
  std::string SentNonce;       // the nonce the request carried
  std::exception_ptr Failure;  // set when the request failed; Document is then empty
};

// GETs the descriptor of a link or http(s) location with the launcher's three
// headers ("Jorv-Launcher", "Jorv-Platform", "Jorv-Nonce" with sentNonce). Throws
// EHTTPClient.
std::string FetchLinkedDescriptor(THttpClient& client, const std::string& location,
                                  const std::string& sentNonce, std::function<bool()> shouldAbort);

// The descriptor request of the process's location, sent on a thread of its own as
// the process starts, so that the server answers while the window is being built.
// The descriptor worker takes the answer (TakeEarlyFetch) instead of asking again.
// One at a time; nothing is sent for a location that is no link or http(s) URL.
class TEarlyDescriptorFetch {
 public:
  explicit TEarlyDescriptorFetch(const TLocation& location);
  // Ends a request still under way (within about a second) and waits for it.
  ~TEarlyDescriptorFetch();
  TEarlyDescriptorFetch(const TEarlyDescriptorFetch&) = delete;
  TEarlyDescriptorFetch& operator=(const TEarlyDescriptorFetch&) = delete;

  struct TState;

 private:
  std::shared_ptr<TState> state_;
};

// The answer of the early request for location, waited for; once only. None when
// there is no such request, it was taken already, or shouldAbort became true.
std::optional<TFetchedDocument> TakeEarlyFetch(const std::string& location,
                                               const std::function<bool()>& shouldAbort);

}  // namespace jorv
