#pragma once

#include <string_view>

#include "format/trust.h"

namespace jorv {

// A trust document of the publisher's: any version ReadTrustDocument reads, and also
// version 1, the keys launchers are built with, which "jorv-publish trust init" writes
// as the reference for the next versions (it is never served, so the launcher's reader
// takes versions from 2 on). Version 1 is read by the same rules. Throws as
// ReadTrustDocument does.
TTrustVersion ReadPublisherTrustDocument(std::string_view text);

}  // namespace jorv
