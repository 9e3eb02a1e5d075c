/*
 * Starts the descriptor GET for an http location on a thread of its own when TEarlyDescriptorFetch
 * is built, and publishes its shared state in one process-wide slot so that TakeEarlyFetch can
 * later claim the answer instead of asking again. The worker fills Answer and sets Finished under
 * the state's Mutex, then notifies Done. A taker marks Taken under that same mutex and waits in 50
 * ms slices. The destructor unregisters the state, raises Abort, which the HTTP client polls, and
 * joins the worker. A newer fetch replaces the registered one.
 */
#include "fetch/early_fetch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/http_client.h"
#include "common/random.h"
#include "common/threads.h"
#include "fetch/descriptor.h"
#include "fetch/transfer_timeouts.h"
#include "product/location.h"
#include "product/product.h"

namespace jorv {

// Shared by the owner, the registry and a taker. The worker reaches it through a raw pointer,
// which the owner's destructor keeps usable by joining before its shared_ptr is released.
struct TEarlyDescriptorFetch::TState {
  std::string Location;
  // Set only by the destructor. It is read through the HTTP client's abort check.
  std::atomic<bool> Abort{false};
  std::mutex Mutex;
  std::condition_variable Done;
  bool Finished = false;
  // Set by the first taker, so that a second one gets none even before the answer has arrived.
  bool Taken = false;
  TFetchedDocument Answer;
  std::thread Worker;
};

namespace {

std::mutex registryMutex;
// Holds at most one state: each http construction overwrites it.
std::shared_ptr<TEarlyDescriptorFetch::TState> registered;

}  // namespace

std::string FetchLinkedDescriptor(THttpClient& client, const std::string& location,
                                  const std::string& sentNonce, std::function<bool()> shouldAbort) {
  // The abort check is installed before the GET, so the destructor can end a long request.
  client.SetAbortCheck(std::move(shouldAbort));
  client.AddHeader("Jorv-Launcher", ResourceVersionInfo());
  client.AddHeader("Jorv-Platform", JorvLauncherPlatform());
  client.AddHeader("Jorv-Nonce", sentNonce);
  return client.Get(NormalizeHttpLocation(location), kMaxDescriptorSize);
}

TEarlyDescriptorFetch::TEarlyDescriptorFetch(const TLocation& location) {
  // For other kinds state_ stays null: nothing is sent or registered, and the destructor returns
  // at once.
  if (location.Kind != utHttp) return;
  auto state = std::make_shared<TState>();
  state->Location = location.Text;
  // Made before the thread starts, so the worker can copy it and even a failed answer carries the
  // nonce that was sent.
  state->Answer.SentNonce = RandomHex16();
  state->Worker = std::thread([state = state.get()] {
    // Filled locally and published in one step under the lock, so a taker never sees a
    // half-written answer.
    TFetchedDocument answer;
    answer.SentNonce = state->Answer.SentNonce;
    try {
      THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
      answer.Document = FetchLinkedDescriptor(client, state->Location, answer.SentNonce,
                                              [state] { return state->Abort.load(); });
    } catch (...) {
      // Any exception is kept, not only EHTTPClient. Document then stays empty.
      answer.Failure = std::current_exception();
    }
    const std::lock_guard lock(state->Mutex);
    state->Answer = std::move(answer);
    state->Finished = true;
    state->Done.notify_all();
  });
  // Registered only after the thread has started. A TakeEarlyFetch before this point finds
  // nothing.
  const std::lock_guard lock(registryMutex);
  registered = state;
  state_ = std::move(state);
}

TEarlyDescriptorFetch::~TEarlyDescriptorFetch() {
  if (!state_) return;
  {
    const std::lock_guard lock(registryMutex);
    // Resets the slot only when it is still this state, so a newer fetch's registration is left in
    // place.
    if (registered == state_) registered.reset();
  }
  state_->Abort = true;
  // The request may wait on the main thread (a proxy asking for a login): when that is
  // this thread, its waits are answered while the request ends, else the join never returns.
  if (IsMainThread()) {
    std::unique_lock lock(state_->Mutex);
    // Unlocks while running the pending requests, so the worker can publish. The bounded wait
    // makes the pump run again every 50 ms.
    while (!state_->Finished) {
      lock.unlock();
      RunPendingSynchronousRequests();
      lock.lock();
      state_->Done.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  state_->Worker.join();
}

std::optional<TFetchedDocument> TakeEarlyFetch(const std::string& location,
                                               const std::function<bool()>& shouldAbort) {
  std::shared_ptr<TEarlyDescriptorFetch::TState> state;
  {
    const std::lock_guard lock(registryMutex);
    // The location must match exactly. The registry lock is dropped before waiting, so the
    // destructor can unregister meanwhile.
    if (!registered || registered->Location != location) return std::nullopt;
    state = registered;
  }
  std::unique_lock lock(state->Mutex);
  // Taken is set before waiting, so a taker that gives up also uses the answer up.
  if (state->Taken) return std::nullopt;
  state->Taken = true;
  while (
      !state->Done.wait_for(lock, std::chrono::milliseconds(50), [&] { return state->Finished; })) {
    if (shouldAbort()) return std::nullopt;
  }
  // Moved out. Taken stops any second reader.
  return std::move(state->Answer);
}

}  // namespace jorv
