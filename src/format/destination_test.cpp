/*
 * Checks the destination path rules: LexicallyCanonical resolves ".", ".." and repeated "/" purely
 * as text, TDestination holds one canonical absolute folder and answers Path, Root, LockPath,
 * PathOf, equality and IsWithin, and DestinationRefusal says why a destination is the root, the
 * home folder, above it, or inside a system folder. Each table pairs an input with the expected
 * text, and the input is streamed into the failure message so a failing row can be identified.
 */
#include "format/destination.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace jorv {
namespace {

TEST(LexicallyCanonical, ResolvesDotsAndDoubledDelimitersAsText) {
  // The expected outputs show the rules. A trailing "/" or a trailing "." leaves a result that
  // ends in "/". A ".." above the root stays at "/". A relative path keeps a leading ".." it
  // cannot resolve, so "a/../../b" gives "../b", while "a/.." gives ".".
  const std::pair<const char*, const char*> cases[] = {
      {"/home/ann/.cache/jorv-launcher/hello", "/home/ann/.cache/jorv-launcher/hello"},
      {"/home/ann/.cache/jorv-launcher/../..", "/home/ann/"},
      {"/home/ann/.cache/jorv-launcher/.", "/home/ann/.cache/jorv-launcher/"},
      {"/home/ann/.cache/jorv-launcher/sub/../run", "/home/ann/.cache/jorv-launcher/run"},
      {"/home/ann//.cache///x//", "/home/ann/.cache/x/"},
      {"/a/./b/./", "/a/b/"},
      {"/..", "/"},
      {"/../../etc", "/etc"},
      {"/a/b/../../..", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/..b/c..", "/a/..b/c.."},  // only whole components are dots
      {"a/../../b", "../b"},
      {"./a/", "a/"},
      {"a/..", "."},
      {"", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(LexicallyCanonical(path), expected) << path;
}

TEST(Destination, IsOneCanonicalFolderHoweverItIsSpelt) {
  // The trailing "/" of the input is dropped in Path and restored in Root, so Root is the form
  // that relative names such as "lib/a.jar" and ".lock" are appended to.
  const TDestination destination("/home/ann/.cache/jorv-launcher/sub/../hello/");
  EXPECT_EQ(destination.Path(), "/home/ann/.cache/jorv-launcher/hello");
  EXPECT_EQ(destination.Root(), "/home/ann/.cache/jorv-launcher/hello/");
  EXPECT_EQ(destination.LockPath(), "/home/ann/.cache/jorv-launcher/hello/.lock");
  EXPECT_EQ(destination.PathOf("lib/a.jar"), "/home/ann/.cache/jorv-launcher/hello/lib/a.jar");
  // Equality compares the canonical forms, so doubled delimiters and a trailing "." spell the same
  // folder.
  EXPECT_EQ(destination, TDestination("/home/ann/.cache//jorv-launcher/hello/."));
  EXPECT_FALSE(destination == TDestination("/home/ann/.cache/jorv-launcher/hello2"));
  EXPECT_EQ(TDestination("/").Root(), "/");
  EXPECT_EQ(TDestination("/..").Path(), "/");

  // IsWithin is true for the folder itself and for each of its ancestors, after canonicalising the
  // argument. A prefix that stops inside a name ("hel") does not count, nor does a descendant, and
  // an empty argument is never an ancestor.
  EXPECT_TRUE(destination.IsWithin("/home/ann/.cache/jorv-launcher"));
  EXPECT_TRUE(destination.IsWithin("/home/ann/.cache/jorv-launcher/hello/"));
  EXPECT_TRUE(destination.IsWithin("/home/ann/x/../.cache"));
  EXPECT_TRUE(destination.IsWithin("/"));
  EXPECT_FALSE(destination.IsWithin("/home/ann/.cache/jorv-launcher/hel"));
  EXPECT_FALSE(destination.IsWithin("/home/ann/.cache/jorv-launcher/hello/lib"));
  EXPECT_FALSE(destination.IsWithin(""));

  // A destination that does not start with "/" is refused at construction with EInOutError. This
  // includes the empty string, a "~" path and a drive-letter path.
  for (const char* relative : {"", "hello", "./hello", "~/hello", "C:/apps"}) {
    EXPECT_THROW(TDestination{relative}, EInOutError) << relative;
  }
}

TEST(DestinationRefusal, RefusesTheRootTheHomeFolderAndAboveAndTheSystemFolders) {
  const std::string home = "/home/ann/";
  // The destination as the expansion of a descriptor gives it, and the refusal.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/ann/.cache/jorv-launcher/hello", ""},
      {"/home/ann/.cache/jorv-launcher", ""},
      {"/home/ann/.cache/jorv-launcher/..", ""},  // the cache: held by the removal's rules
      {"/home/ann/apps", ""},
      {"/home/bob/apps", ""},
      {"/tmp/apps", ""},
      {"/srv/apps", ""},
      {"/usrlocal/apps", ""},
      {"/home/ann/.cache/jorv-launcher/../..", "is the home folder"},
      {"/home/ann/", "is the home folder"},
      {"/home/ann/apps/../", "is the home folder"},
      {"/home", "lies above the home folder \"/home/ann\""},
      {"/home/ann/../../", "is the root folder"},
      {"/", "is the root folder"},
      {"/usr", "is the system folder \"/usr\""},
      {"/usr/local/apps", "lies in the system folder \"/usr\""},
      {"/etc/x", "lies in the system folder \"/etc\""},
      {"/bin/x", "lies in the system folder \"/bin\""},
      {"/lib/x", "lies in the system folder \"/lib\""},
      {"/lib64/x", "lies in the system folder \"/lib64\""},
      {"/libx32", "is the system folder \"/libx32\""},
      {"/var/tmp/x", "lies in the system folder \"/var\""},
      {"/opt/app", "lies in the system folder \"/opt\""},
      {"/boot/x", "lies in the system folder \"/boot\""},
      {"/proc/self/cwd", "lies in the system folder \"/proc\""},
      {"/sys/x", "lies in the system folder \"/sys\""},
      {"/dev/shm/x", "lies in the system folder \"/dev\""},
      {"/home/ann/../../usr/share", "lies in the system folder \"/usr\""},
  };
  for (const auto& [path, refusal] : cases) {
    EXPECT_EQ(DestinationRefusal(TDestination(path), home), refusal) << path;
  }
  // A home folder spelt any way is the same folder; without one only the rest counts.
  EXPECT_EQ(DestinationRefusal(TDestination("/home/ann"), "/home//ann/./"), "is the home folder");
  EXPECT_EQ(DestinationRefusal(TDestination("/home/ann"), ""), "");
  EXPECT_EQ(DestinationRefusal(TDestination("/"), ""), "is the root folder");
}

}  // namespace
}  // namespace jorv
