// The program's entry on every system: the platform layer hands over the arguments as UTF-8.
#include "app/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) { return veldmark::runDriver(veldmark::startProcess(argc, argv)); }
