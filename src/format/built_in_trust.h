#pragma once

#include "format/trust.h"

namespace jorv {

// The keys this launcher was built to trust: version 1 of its trust, threshold 1.
// Defined by the jorv_public_key target, which only the launcher and the tests link.
const TTrustVersion& BuiltInTrust();

}  // namespace jorv
