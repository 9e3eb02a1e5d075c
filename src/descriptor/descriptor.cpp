#include "descriptor/descriptor.h"

namespace jorv {

TDescriptor::TDescriptor() : thread_([this] { Execute(); }) {}

TDescriptor::~TDescriptor() = default;

void TDescriptor::Start() { thread_.Start(); }

void TDescriptor::FireLoadedEventSynchronized(std::int64_t data) {
  AssertRunningInMainThread();
  if (OnLoaded) OnLoaded(*this, static_cast<TDescriptorLoadedState>(data));
}

void TDescriptor::Execute() {
  // Interim: the retrieval steps land with the HTTP client (issue 6).
  QueueCall(target_, [this] { FireLoadedEventSynchronized(dlsFailed); });
}

}  // namespace jorv
