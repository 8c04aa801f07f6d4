// Compiled by scripts/check_hardening.sh with the program's own compile command and never
// linked: each function needs one of the protections, so the object shows whether that
// command really applies them (the program itself may have no code that needs them).
#include <cstddef>
#include <cstring>

// A frame of many pages: with stack-clash protection the stack pointer moves a page at a time
// and each page is touched on the way.
extern "C" int veldmarkProbeLargeFrame(const char* src, size_t n) {
  volatile char block[256 * 1024];
  block[n % sizeof block] = src[0];
  return block[(n + 1) % sizeof block];
}

// A length known only at run time copied into an array of known size: fortified, the copy
// checks it (__memcpy_chk); and the array makes the function carry a stack canary.
extern "C" int veldmarkProbeCopy(const char* src, size_t n) {
  char buf[16];
  std::memcpy(buf, src, n);
  return buf[0] + buf[15];
}
