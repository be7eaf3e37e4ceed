// TWLogMessage and TWLogText on the console's hot path: 80-byte lines,
// format "%s", written to a real log file and delivered to one client that
// drops them.
// Run: build/bench/bench_log  (figures in items_per_second; the 8-thread
// row is the aggregate of all threads).
#include "RAdev.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

int dropMessage(void *, const char *, const char *, const char *) { return 0; }

const std::string kLine(80, 'x');

void BM_LogMessage80Bytes(benchmark::State &state) {
    for (auto _ : state) TWLogMessage("external task", "stdout", TW_LOG_INFO, 1, 1, "%s", kLine.c_str());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
}
BENCHMARK(BM_LogMessage80Bytes)->Threads(1)->Threads(8)->UseRealTime();

void BM_LogMessageClientsOnly(benchmark::State &state) {
    for (auto _ : state) TWLogMessage("external task", "stdout", TW_LOG_INFO, 0, 1, "%s", kLine.c_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMessageClientsOnly)->Threads(1)->Threads(8)->UseRealTime();

/* The console's free-text path: 512 lines of one read in one block. The
 * block is copied in before each call (TWLogText makes its LFs NULs), as
 * the console's read puts it into its buffer. */
void BM_LogText80ByteLines(benchmark::State &state) {
    constexpr size_t kLines = 512;
    std::string block;
    for (size_t i = 0; i < kLines; ++i) block += kLine + '\n';
    std::vector<char> text(block.size() + 1);
    for (auto _ : state) {
        std::copy(block.begin(), block.end(), text.begin());
        TWLogText("external task", "stdout", TW_LOG_INFO, text.data(), block.size());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLines));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_LogText80ByteLines)->UseRealTime();

void BM_LogMessagePrintf(benchmark::State &state) {
    for (auto _ : state) TWLogMessage("external task", "stdout", TW_LOG_INFO, 1, 1, "line %d: %s", 42, "some text");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMessagePrintf)->Threads(1)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    char dir[] = "/tmp/bench_log_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string path = std::string(dir) + "/server.log";
    // The default rotation: 50 MB and 10 backups.
    if (TWLogOpen(path.c_str(), 52428800, 10) != 0) return 1;
    int id = LogErrorAddClient(dropMessage, nullptr);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    LogErrorRemoveClient(id);
    TWLogClose();
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return 0;
}
