#pragma once

#include <string>
#include <string_view>

namespace jorv {

// The path with "." components and doubled "/" dropped and each ".." taking the
// component before it away (none above "/"), read as text alone: nothing on the
// disk is asked, so no link can change the result. A trailing "/", or a last "."
// or "..", is kept as one trailing "/". A relative path is read the same way,
// with ".." at its front kept.
std::string LexicallyCanonical(std::string_view path);

// The destination folder as one canonical value: an absolute path in the form
// LexicallyCanonical gives. Every file operation, the lock, the install record,
// the launch and the installed applications' commands take the folder from here.
class TDestination {
 public:
  TDestination() = default;
  // Throws EInOutError naming path when it is not absolute.
  explicit TDestination(std::string_view path);

  bool Empty() const { return path_.empty(); }
  // "/home/ann/.cache/jorv-launcher/hello": no trailing "/" (but for "/" itself).
  const std::string& Path() const { return path_; }
  // The same ending in "/", as folder values are handed around.
  const std::string& Root() const { return root_; }
  // Root followed by name.
  std::string PathOf(std::string_view name) const;
  // The lock file that guards the folder against a second launcher process.
  std::string LockPath() const;
  // Whether this folder is folder itself or lies below it (folder: any path,
  // compared in canonical form).
  bool IsWithin(std::string_view folder) const;

  bool operator==(const TDestination& other) const { return path_ == other.path_; }

 private:
  std::string path_;
  std::string root_;
};

// Why the launcher refuses to install into destination, or empty when it may: the
// root folder, the user's home folder (home; empty: not known) or any folder above
// it, or a system folder ("/usr", "/etc", "/bin", "/lib*", "/var", "/opt", "/boot",
// "/proc", "/sys", "/dev") or anything below one. Words to follow "it ", e.g.
// "is the home folder".
std::string DestinationRefusal(const TDestination& destination, std::string_view home);

}  // namespace jorv
