#pragma once

#include <string>
#include <utility>

namespace jorv {

// Where the files of a run come from: the package file of a package run, or the
// server, below the descriptor's base address.
struct TFileSource {
  enum TKind { fsServer, fsPackage };

  static TFileSource Server(std::string base) { return {fsServer, std::move(base)}; }
  static TFileSource Package(std::string path) { return {fsPackage, std::move(path)}; }

  TKind Kind = fsServer;
  std::string Address;  // the base address, or the package file's path
};

}  // namespace jorv
