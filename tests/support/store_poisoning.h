#pragma once

#include <string>

namespace jorv::test {

// Does to a tree of the runtime store what any process of the user can: rewrites
// the file at name inside it (below "files/") with content of the same size, lists
// content's SHA-256 for it in the tree's manifest and makes the check line anew.
// Fails the current test when the tree has no such file or content differs in size.
void PoisonStoreFile(const std::string& tree, const std::string& name, std::string content);

// The one tree folder below storeRoot ("sha256-..."); empty when there is none.
std::string OnlyStoreTree(const std::string& storeRoot);

}  // namespace jorv::test
