// The program's entry on Windows. The wide entry point hands over the arguments as the
// runtime split them from the UTF-16 command line, so no argument passes through the ANSI
// code page and loses characters on the way.
#include <cwchar>
#include <string>
#include <vector>

#include "app/driver.h"
#include "platform/platform.h"
#include "platform/text_win32.h"

extern "C" int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(veldmark::toUtf8(argv[i], std::wcslen(argv[i])));
  std::vector<char*> utf8;
  for (std::string& a : args) utf8.push_back(a.data());
  utf8.push_back(nullptr);
  return veldmark::runDriver(veldmark::startProcess(argc, utf8.data()));
}
