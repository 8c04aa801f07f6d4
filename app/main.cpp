// The program's entry: hands the command line to the driver.
#include "app/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) { return veldmark::runDriver(veldmark::startProcess(argc, argv)); }
