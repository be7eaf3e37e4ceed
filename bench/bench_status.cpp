// bench_status - what one write of the console's status file costs: the
// text formatted and written to a temporary file, then renamed over the
// last one. The console hands it to the library's status writer thread
// once per tick (1 s) and on each state change, so this figure per second
// is that thread's share of a core.
#include "RAdev.h"
#include "twstatus.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

TWConsoleStatus typicalStatus() {
    TWConsoleStatus s = {};
    s.consolePid = getpid();
    s.consoleStartTime = 1700000000;
    s.serverUp = 1;
    snprintf(s.program, sizeof s.program, "bin/kxserver.exe");
    s.serverSince = 1700000100;
    s.initProgress = 11;
    s.speedKnown = 1;
    s.speed = 1033;
    s.starts = 3;
    s.unexpectedExits = 2;
    s.automaticRestarts = 2;
    s.lastUnexpectedExitTime = 1700000050;
    s.lastUnexpectedExitCode = -1;
    s.lastUnexpectedExitSignal = 9;
    s.outputLines = 10000000;
    s.outputBytes = 800000000;
    s.mailSpooled = 2;
    s.mailDelivered = 2;
    s.spoolKnown = 1;
    return s;
}

void BM_StatusWrite(benchmark::State &state) {
    char dir[] = "/tmp/bench-status-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string path = std::string(dir) + "/servermanager.prom";
    TWConsoleStatus s = typicalStatus();
    for (auto _ : state) {
        ++s.outputLines;
        if (TWStatusWrite(path.c_str(), &s) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    unlink(path.c_str());
    rmdir(dir);
}
BENCHMARK(BM_StatusWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
