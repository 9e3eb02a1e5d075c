/*
 * Turns paths into canonical text without asking the disk, and judges which folders may hold an
 * install. Components splits a path on "/", drops empty and "." parts and lets ".." remove the
 * part before it. LexicallyCanonical joins the parts back and restores one trailing "/" for folder
 * forms. TDestination keeps that form both without and with a trailing slash and builds child
 * paths from the second. DestinationRefusal checks it against the root, the home folder and the
 * system folders.
 */
#include "format/destination.h"

#include <vector>

#include "common/errors.h"
#include "format/reserved_names.h"

namespace jorv {

namespace {

constexpr std::string_view kSystemFolders[] = {"usr",  "etc",  "bin", "var", "opt",
                                               "boot", "proc", "sys", "dev"};

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The "<=" bound makes a path that ends in "/" yield a final empty part, which is skipped like
  // the others.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // A ".." cancels the previous part unless that part is itself a kept "..". For example,
    // "a/../../b" gives "..", "b".
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (part != ".." || path.front() != '/') {
      parts.push_back(part);  // ".." above "/" is "/"; in a relative path it stays
    }
  }
  return parts;
}

bool IsSystemFolder(std::string_view name) {
  if (name.starts_with("lib")) return true;  // /lib, /lib32, /lib64, /libx32
  for (const std::string_view folder : kSystemFolders) {
    if (name == folder) return true;
  }
  return false;
}

}  // namespace

std::string LexicallyCanonical(std::string_view path) {
  if (path.empty()) return {};
  const bool absolute = path.front() == '/';
  const std::vector<std::string_view> parts = Components(path);
  std::string canonical = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) canonical += '/';
    canonical += parts[i];
  }
  // The folder form is decided from the raw last component. For example, "/a/b/.." reduces to "/a"
  // and becomes "/a/".
  const std::size_t slash = path.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const bool folderForm = last.empty() || last == "." || last == "..";
  if (folderForm && !canonical.empty() && canonical.back() != '/') canonical += '/';
  // A relative path that cancels out entirely, such as "a/..", comes back as ".".
  if (canonical.empty()) canonical = ".";
  return canonical;
}

TDestination::TDestination(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    throw EInOutError("The destination \"" + std::string(path) + "\" is not an absolute path.");
  }
  path_ = LexicallyCanonical(path);
  // The folder-form slash is removed so that Path never ends in "/" (except for "/" itself); only
  // root_ ends in "/".
  if (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  root_ = path_ == "/" ? path_ : path_ + "/";
}

// name is appended as given, without being made canonical.
std::string TDestination::PathOf(std::string_view name) const { return root_ + std::string(name); }

std::string TDestination::LockPath() const { return PathOf(kLockFileName); }

bool TDestination::IsWithin(std::string_view folder) const {
  if (folder.empty()) return false;
  std::string canonical = LexicallyCanonical(folder);
  if (canonical.back() != '/') canonical += '/';
  // A prefix test against the canonical folder with "/" added: "/opt/demo" is within "/opt" but
  // "/optx" is not. A relative folder never matches, since root_ starts with "/".
  return root_.starts_with(canonical);
}

std::string DestinationRefusal(const TDestination& destination, std::string_view home) {
  if (destination.Path() == "/") return "is the root folder";
  // A home that is not absolute is treated as unknown, because constructing a TDestination from it
  // would throw.
  if (!home.empty() && home.front() == '/') {
    const TDestination homeFolder(home);
    if (destination == homeFolder) return "is the home folder";
    // IsWithin is called the other way round: if the home lies below the destination, the
    // destination lies above the home.
    if (homeFolder.IsWithin(destination.Path())) {
      return "lies above the home folder \"" + homeFolder.Path() + "\"";
    }
  }
  const std::string_view path = destination.Path();
  // top is the first component. With no second "/", npos minus 1 lets substr run to the end. For
  // example, "/usr/local/x" gives "usr" and "lies in", while "/usr" gives "is the system folder".
  const std::string_view top = path.substr(1, path.find('/', 1) - 1);
  if (IsSystemFolder(top)) {
    return path.size() == top.size() + 1
               ? "is the system folder \"" + std::string(path) + "\""
               : "lies in the system folder \"/" + std::string(top) + "\"";
  }
  return {};
}

}  // namespace jorv
