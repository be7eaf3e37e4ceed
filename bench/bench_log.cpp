// TWLogMessage and TWLogText on the console's hot path: 80-byte lines,
// format "%s", written to a real log file and delivered to one client that
// drops them.
// Run: build/bench/bench_log  (figures in items_per_second; the 8-thread
// row is the aggregate of all threads). The flood rows (bytes_per_second)
// drain 256 and 800 MB through the default rotation beside cat copying
// the same bytes into a file: build/bench/bench_log --benchmark_filter=Flood
#include "RAdev.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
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

/* ---- a server's flood, as the console drains it ---------------------- */

std::string g_dir;            // the benchmark's folder
std::string g_logPath;        // the log of the rows above
constexpr int64_t kDefaultMaxSize = 52428800;
constexpr int kDefaultBackups = 10;

/* One read of the console: 4 KiB of 80-byte lines (79 characters, LF). */
std::string floodBlock() {
    std::string block;
    while (block.size() + 80 <= 4096) block += std::string(79, 'f') + '\n';
    return block;
}

/* Each contender starts with the last one's files gone and its dirty
 * pages written, outside the time. */
void removeAndSync(const std::string &dir) { std::system(("rm -rf '" + dir + "' && sync").c_str()); }
void settle(benchmark::State &state, const std::string &dir) {
    state.PauseTiming();
    removeAndSync(dir);
    state.ResumeTiming();
}

/* TWLogText of 4 KiB blocks through the default rotation (50 MB x 10):
 * 256 MB rotates without deleting (a log of 425 MB), 800 MB passes the
 * backups (1.3 GB) and every later rotation also deletes the oldest file. */
void BM_FloodLog(benchmark::State &state) {
    const int64_t bytes = state.range(0) * 1000000;
    const std::string block = floodBlock(), dir = g_dir + "/flood";
    std::vector<char> text(block.size() + 1);
    for (auto _ : state) {
        settle(state, dir);
        mkdir(dir.c_str(), 0750);
        if (TWLogOpen((dir + "/server.log").c_str(), kDefaultMaxSize, kDefaultBackups) != 0) {
            state.SkipWithError("cannot open the log");
            break;
        }
        for (int64_t done = 0; done < bytes; done += static_cast<int64_t>(block.size())) {
            std::copy(block.begin(), block.end(), text.begin());
            TWLogText("external task", "stdout", TW_LOG_INFO, text.data(), block.size());
        }
        TWLogFlush();
    }
    TWLogOpen(g_logPath.c_str(), kDefaultMaxSize, kDefaultBackups);
    removeAndSync(dir);
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_FloodLog)->Arg(256)->Arg(800)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

/* The same bytes in 4 KiB writes through a pipe to `cat > file`. */
void BM_FloodCat(benchmark::State &state) {
    const int64_t bytes = state.range(0) * 1000000;
    const std::string block = floodBlock(), dir = g_dir + "/cat";
    for (auto _ : state) {
        settle(state, dir);
        mkdir(dir.c_str(), 0750);
        FILE *cat = popen(("cat > '" + dir + "/cat.out'").c_str(), "w");
        if (!cat) {
            state.SkipWithError("cannot start cat");
            break;
        }
        const int fd = fileno(cat);
        for (int64_t done = 0; done < bytes; done += static_cast<int64_t>(block.size()))
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
        pclose(cat);
    }
    removeAndSync(dir);
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_FloodCat)->Arg(256)->Arg(800)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    char dir[] = "/tmp/bench_log_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    g_dir = dir;
    std::string path = g_logPath = std::string(dir) + "/server.log";
    // The default rotation: 50 MB and 10 backups.
    if (TWLogOpen(path.c_str(), kDefaultMaxSize, kDefaultBackups) != 0) return 1;
    int id = LogErrorAddClient(dropMessage, nullptr);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    LogErrorRemoveClient(id);
    TWLogClose();
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return 0;
}
