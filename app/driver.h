// The command-line driver: run mode, the loop over the paths, console texts, exit status.
#pragma once

#include <string>
#include <vector>
#include "app/version.h"

namespace veldmark {

inline constexpr char makerName[] = "Orterra";
inline constexpr char bannerLine[] = "Veldmark v" VELDMARK_VERSION
                                     " - Copyright (c) 2026 Orterra. Licensed under the MIT License.\n";

// What the command line asks for: batch paths, or the dialog (`useDialog`), or the usage error.
struct RunRequest {
  bool useDialog = false;
  bool usageError = false;
  std::vector<std::string> paths;
};

// Applies the mode table to the arguments after the program's name. A flag counts only as
// the very first argument and only as exactly "-a" or "-b".
RunRequest parseArguments(const std::vector<std::string>& args);

// Runs the whole program over `args` and returns the process's exit status.
int runDriver(const std::vector<std::string>& args);

}  // namespace veldmark
