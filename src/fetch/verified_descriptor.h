#pragma once

#include <cstdint>
#include <string>

#include "format/destination.h"
#include "format/settings.h"
#include "product/location.h"

namespace jorv {

// A launch descriptor whose signature and nonce were accepted, as the descriptor
// worker hands it to the run; read-only from then on, shared by the downloaders.
struct TVerifiedDescriptor : TDescriptorSettings {
  // The destination as every file operation, the lock, the record and the launch
  // take it: built once, by the verification, and refused there when unsafe.
  TDestination Folder;
  // Where the verified document came from: the origin, when a local document named one.
  TLocation Location;
  // The verified document exactly as it came.
  std::string Document;
};

// How the run starts, decided by the descriptor worker beside the verified value,
// which it leaves as verified.
struct TStartDecision {
  // The document asks for an optimistic run and every listed file has its listed
  // size: the application starts before its files are checked.
  bool Optimistic = false;
  // The server could not be reached: the recorded install starts as verified then.
  bool Offline = false;
  // When the install of an offline start was verified (seconds since 1970); 0 otherwise.
  std::int64_t RecordedAt = 0;
};

}  // namespace jorv
