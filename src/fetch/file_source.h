#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fetch/file_bases.h"

namespace jorv {

// Where the files of a run come from: the package file of a package run, or the
// server, below the descriptor's base and then its mirrors. Copies share one
// TFileBases, so the run's downloaders drop a failing base together.
struct TFileSource {
  enum TKind { fsServer, fsPackage };

  static TFileSource Server(const std::string& base, const std::vector<std::string>& mirrors = {}) {
    return {fsServer, {}, std::make_shared<TFileBases>(base, mirrors)};
  }
  static TFileSource Package(std::string path) {
    return {fsPackage, std::move(path),
            std::make_shared<TFileBases>("", std::vector<std::string>())};
  }

  TKind Kind = fsServer;
  std::string PackagePath;            // fsPackage
  std::shared_ptr<TFileBases> Bases;  // fsServer: never null
};

}  // namespace jorv
