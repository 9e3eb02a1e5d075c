/*
 * Rewrites a stored file in place, then repairs the tree's manifest so the changed bytes and the
 * manifest agree again; it also finds the single "sha256-" tree below a store root.
 * PoisonStoreFile swaps the listed SHA-256 of the old content for that of the new, then recomputes
 * the trailing check line.
 */
#include "support/store_poisoning.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/sha1.h"
#include "support/scratch_dir.h"

namespace jorv::test {

void PoisonStoreFile(const std::string& tree, const std::string& name, std::string content) {
  const std::string file = tree + "/files/" + name;
  const std::string manifest = tree + "/manifest";
  const std::string original = ReadFile(file);
  ASSERT_EQ(original.size(), content.size()) << file;
  // Read-only, as the store leaves it, but the owner's to change.
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0) << file;
  WriteFile(file, content);
  ASSERT_EQ(ReadFile(file), content);

  std::string text = ReadFile(manifest);
  const std::string listed = "sha256:" + Sha256Hex(original);
  const std::size_t at = text.find(listed);
  ASSERT_NE(at, std::string::npos) << manifest << " lists no " << listed;
  // Only the first place the old digest is listed is replaced.
  text.replace(at, listed.size(), "sha256:" + Sha256Hex(content));
  // The check line is the SHA-1 of all text before it, so it is cut at the last "check " and
  // rebuilt after the digest swap.
  text.resize(text.rfind("check "));
  text += "check " + Sha1Hex(text) + "\n";
  ASSERT_EQ(::chmod(manifest.c_str(), 0644), 0) << manifest;
  WriteFile(manifest, text);
}

std::string OnlyStoreTree(const std::string& storeRoot) {
  std::string found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(storeRoot, error)) {
    // Trees are recognised by the "sha256-" prefix alone; with two of them the test fails but the
    // last one found is returned. A folder that cannot be listed sets error instead of throwing,
    // leaving found empty.
    if (entry.path().filename().string().starts_with("sha256-")) {
      EXPECT_TRUE(found.empty()) << "more than one tree in " << storeRoot;
      found = entry.path().string();
    }
  }
  return found;
}

}  // namespace jorv::test
