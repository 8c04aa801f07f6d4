// How a harness reports a broken invariant: the reason on standard error, then abort, which
// both libFuzzer and the replay program treat as a crash of that input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace veldmark {
namespace fuzz {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "broken invariant: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void require(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

}  // namespace fuzz
}  // namespace veldmark
