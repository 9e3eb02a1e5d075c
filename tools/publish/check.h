#pragma once

#include <string>
#include <string_view>

#include "publishing/descriptor_check.h"

namespace jorv::publish {

// Runs the descriptor check on the descriptor file's text and prints what it finds
// on standard error; throws Error naming the file when any finding is an error, so
// that the command refuses the descriptor before using it.
void RefuseDescriptorWithErrors(const std::string& file, std::string_view text, TDescriptorUse use,
                                const std::string& filesFolder = "");

}  // namespace jorv::publish
