/*
 * Tests ChooseFile and ResumePointOf with one listed file of 1000 bytes that lists only a SHA-256
 * and one patch from an older version. Each case names the situation it sets up and the action,
 * replacement and resume point it expects.
 */
#include "install/file_choice.h"

#include <gtest/gtest.h>

#include <string>

namespace jorv {
namespace {

// Three distinct 64-character values serve as the listed, patchable and unknown versions' SHA-256.
const std::string kSha256(64, 'a');
const std::string kOldSha256(64, 'b');
const std::string kOtherSha256(64, 'c');
const TFileIdentity kIdentity{1, 2, 1000, 3, 4};

TFileEntry ListedFile() {
  TFileEntry file("lib/app.jar", 1000, {}, {}, {}, kSha256);
  // 300 bytes is below the listed 1000, so this patch is worth taking unless a case changes it.
  file.Patches.push_back({kOldSha256, "patches/app.jar.zst", 300, std::string(64, 'd')});
  return file;
}

TEST(ChooseFile, EveryWayAFileCanGo) {
  const TFileEntry file = ListedFile();
  // Its digest text equals what StrongestDigestOf gives for this file, so with the same identity
  // it vouches.
  const TRecordedFile recorded{"sha256:" + kSha256, kIdentity, {}};
  const TRecordedFile recordedOther{"sha256:" + kOtherSha256, kIdentity, {}};
  // With the third field set, the record no longer vouches, as its case expects.
  const TRecordedFile recordedUnpacked{"sha256:" + kSha256, kIdentity, "sha256:" + kOtherSha256};
  TFileIdentity touched = kIdentity;
  // One changed field is enough for the identities to differ.
  touched.ModifiedNs += 1;

  const TPresentFile absent{};
  const TPresentFile unread{true, kIdentity, std::nullopt, false, {}};
  const TPresentFile touchedUnread{true, touched, std::nullopt, false, {}};
  const TPresentFile matching{true, kIdentity, TReadDigests{true, kSha256}, false, {}};
  const TPresentFile oldVersion{true, kIdentity, TReadDigests{false, kOldSha256}, false, {}};
  const TPresentFile unknownVersion{true, kIdentity, TReadDigests{false, kOtherSha256}, false, {}};
  // Regular but with its mode refused: replaced even though the record vouches for it.
  const TPresentFile modeRefused{true, kIdentity, std::nullopt, true, {}};
  TPresentFile absentWithPart{};
  // A staged part of 400 bytes with a validator: fetching resumes there.
  absentWithPart.Part = {true, true, 400, true};
  TPresentFile unknownWithPart = unknownVersion;
  unknownWithPart.Part = {true, true, 400, true};

  using A = TFileAction;
  struct Case {
    const char* what;
    // Held by reference; the present files above outlive the cases.
    const TPresentFile& present;
    const TRecordedFile* recorded;
    bool fromPackage;
    A action;
    bool replaces;
    std::int64_t resumeAt;
  };
  // Package runs still keep a matching file but take even a patchable one from the package; the
  // modeRefused case is fetched whole because it was never read, so no patch is looked for.
  const Case cases[] = {
      {"nothing there: fetched whole", absent, nullptr, false, A::faFetch, false, 0},
      {"nothing there, a package run", absent, nullptr, true, A::faTakeFromPackage, false, 0},
      {"a part with its validator: resumed", absentWithPart, nullptr, false, A::faFetch, false,
       400},
      {"present, no record: read first", unread, nullptr, false, A::faCheck, false, 0},
      {"present, record vouches: kept unread", unread, &recorded, false, A::faKeep, false, 0},
      {"present, touched since recorded: read first", touchedUnread, &recorded, false, A::faCheck,
       false, 0},
      {"record names another digest: read first", unread, &recordedOther, false, A::faCheck, false,
       0},
      {"record names it unpacked: read first", unread, &recordedUnpacked, false, A::faCheck, false,
       0},
      {"read and matching: kept", matching, nullptr, false, A::faKeep, false, 0},
      {"read and matching, package run: kept", matching, nullptr, true, A::faKeep, false, 0},
      {"the version a patch starts from: patched", oldVersion, nullptr, false, A::faPatch, true, 0},
      {"the patch's version, package run: taken", oldVersion, nullptr, true, A::faTakeFromPackage,
       true, 0},
      {"an unknown version: fetched whole", unknownVersion, nullptr, false, A::faFetch, true, 0},
      {"an unknown version with a part: resumed", unknownWithPart, nullptr, false, A::faFetch, true,
       400},
      {"vouched but its mode refused: fetched", modeRefused, &recorded, false, A::faFetch, true, 0},
  };
  for (const Case& c : cases) {
    const TFileChoice choice = ChooseFile(c.present, c.recorded, file, c.fromPackage);
    EXPECT_EQ(choice.Action, c.action) << c.what;
    EXPECT_EQ(choice.Replaces, c.replaces) << c.what;
    EXPECT_EQ(choice.Resume.From, c.resumeAt) << c.what;
    // Patch must be set exactly for faPatch, and it must be the listed patch.
    EXPECT_EQ(choice.Patch != nullptr, c.action == A::faPatch) << c.what;
    if (choice.Patch) {
      EXPECT_EQ(choice.Patch->Name, "patches/app.jar.zst") << c.what;
    }
  }
}

TEST(ChooseFile, APatchNotWorthItsRiskIsNamedAndTheFileComesWhole) {
  // Its SHA-256 is the patch's From, so the patch is found and then judged.
  const TPresentFile oldVersion{true, kIdentity, TReadDigests{false, kOldSha256}, false, {}};
  struct Case {
    const char* what;
    std::string name;
    std::int64_t size;
  };
  const Case cases[] = {
      {"as large as the file", "patches/app.jar.zst", 1000},
      {"larger than the file", "patches/app.jar.zst", 5000},
      {"a name leading out", "../app.jar.zst", 300},
      {"an absolute name", "/etc/app.jar.zst", 300},
  };
  for (const Case& c : cases) {
    TFileEntry file = ListedFile();
    // The front patch is the only one, so it is the one found.
    file.Patches.front().Name = c.name;
    file.Patches.front().Size = c.size;
    const TFileChoice choice = ChooseFile(oldVersion, nullptr, file, false);
    EXPECT_EQ(choice.Action, TFileAction::faFetch) << c.what;
    EXPECT_EQ(choice.Patch, nullptr) << c.what;
    // ASSERT so that the name is not read through a null pointer.
    ASSERT_NE(choice.RefusedPatch, nullptr) << c.what;
    EXPECT_EQ(choice.RefusedPatch->Name, c.name) << c.what;
  }
}

TEST(ResumePointOf, WhatAStagedPartIsWorth) {
  const TFileEntry file = ListedFile();
  struct Case {
    const char* what;
    TStagedPart part;
    TResumePoint expected;
  };
  // Parts are judged against the listed size of 1000; an empty part gives the default point and
  // discards nothing.
  const Case cases[] = {
      {"no part", {}, {false, 0}},
      {"an empty part", {true, true, 0, false}, {false, 0}},
      {"a part with its validator", {true, true, 400, true}, {false, 400}},
      {"a part without a validator starts over", {true, true, 400, false}, {true, 0}},
      {"a complete part: only its digest is left", {true, true, 1000, false}, {false, 1000}},
      {"a part longer than the file", {true, true, 1001, true}, {true, 0}},
      {"a folder where the part belongs", {true, false, 0, true}, {true, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResumePointOf(c.part, file), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace jorv
