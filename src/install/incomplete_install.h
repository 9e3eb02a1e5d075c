#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/confined_dir.h"

namespace jorv {

// An install that has not finished, kept in ".jorv-install/incomplete" inside its
// destination from before the install's first write there until its files are all
// verified: a run that failed, was cancelled or killed, or ran out of space leaves
// it behind, so that the installed applications' commands find what it wrote. It
// names every file the install may have put there: its listed files, and each
// archive's entries, added before any of them is unpacked.
struct TIncompleteInstall {
  std::string Destination;  // the folder, ending with "/"
  std::string Location;
  std::string Document;  // the verified descriptor document
  std::set<std::string> Names;
};

inline constexpr const char* kIncompleteInstallName = ".jorv-install/incomplete";

// Writes install as the destination's incomplete install; the names of one already
// there are kept (an earlier run may have unpacked what this one has not reached).
// Call only while holding the destination's lock. Throws EInOutError.
void BeginIncompleteInstall(TConfinedDir& destination, TIncompleteInstall install);

// Adds names to the destination's incomplete install; nothing when it has none.
// Each call appends in one write, so installers unpacking side by side do not
// mix their names. Throws EInOutError.
void NoteIncomingNames(TConfinedDir& destination, const std::vector<std::string>& names);

// The destination's incomplete install: none when there is none, when it is a
// link, or when its head is damaged or describes another folder. A name cut
// short (the disk filled up) ends the names.
std::optional<TIncompleteInstall> ReadIncompleteInstall(const TConfinedDir& destination);

// The install finished: its files are verified.
void EndIncompleteInstall(TConfinedDir& destination);

// The text as BeginIncompleteInstall writes it, and back.
std::string IncompleteInstallText(const TIncompleteInstall& install);
std::optional<TIncompleteInstall> ParseIncompleteInstall(std::string_view text);

}  // namespace jorv
