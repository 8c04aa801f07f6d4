// The in-flight variant of the end-to-end tests: its runs meet slow files, and each test
// shows that files really were read ahead.
#pragma once

namespace veldmark_e2e {

// In the variant, which sets VELDMARK_JOBS for the whole test process, every run started from
// now on gets the slow-storage library preloaded, with the runs' working folder as its slow
// folder, and a fresh log. Does nothing otherwise.
void startSlowFiles();

// In the variant: prints how many runs since startSlowFiles read files ahead, with
// how many threads and how many slow calls at once, and fails the test when none did, since
// the variant would then only have repeated the one-at-a-time runs.
void expectFilesWereInFlight();

}  // namespace veldmark_e2e
