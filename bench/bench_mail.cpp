/*
 * bench_mail - what mail costs the caller and how fast the spool drains.
 *
 *   MailSendLatencyServerDown  mailSend with nobody listening on the mail
 *                              port: p50/p99 of one call (target p99 < 5 ms)
 *   DeliveryThroughput         messages per second into the local test
 *                              server (target >= 100/s)
 *   ShutdownDuringHungTransfer TWMailShutdown while the sender waits on a
 *                              server that never answers (target < 2 s)
 */
#include <string>

/* The test server script, found beside this source in the tree. */
static std::string benchSmtpServerScript() {
    std::string self = __FILE__;
    return self.substr(0, self.rfind('/')) + "/../tests/mail/smtp_test_server.py";
}
// Both macros come before the include below so that the header sees them. The script's macro
// expands to a function call, so the path is built anew at each use.
#define TW_PYTHON "/usr/bin/python3"
#define TW_SMTP_TEST_SERVER benchSmtpServerScript()

#include "../tests/mail/smtp_test_server.h"
#include "RAdevTools.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

/* A fresh database and spool in a temporary folder for one benchmark. */
class Scratch {
public:
    // The timeouts and retry intervals go into the globals before the database opens and mail
    // starts, so neither begins with other values. Each benchmark must check ok() before it sends.
    Scratch() {
        char pattern[] = "/tmp/twbench-mail-XXXXXX";
        dir_ = mkdtemp(pattern) ? pattern : "/tmp";
        std::filesystem::create_directory(dir_ + "/received");
        ServerGlobals *g = TWInitGlobals();
        g->config.mailConnectTimeoutS = 2;
        g->config.mailTransferTimeoutS = 10;
        g->config.mailRetryFirstS = 30;
        g->config.mailRetryMaxS = 1800;
        TWLogOpen((dir_ + "/server.log").c_str(), 1 << 24, 1);
        // Both calls return 0 on success, and mail starts only once the database is open.
        ok_ = TWInitDB(g, (dir_ + "/server.db").c_str(), 0) == 0 && TWMailStart() == 0;
    }
    // Teardown runs in reverse order: mail stops while the database and log are still open, and
    // the folder goes last. It also runs after a failed setup, and after
    // ShutdownDuringHungTransfer has already called TWMailShutdown itself.
    ~Scratch() {
        TWMailShutdown();
        TWCloseDB();
        TWLogClose();
        std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    std::string received() const { return dir_ + "/received"; }

private:
    std::string dir_;
    bool ok_ = false;
};

const char kBody[] = "The Corvane 5.2 server running on HOST has crashed and will automatically be restarted "
                     "in 10 seconds\n\nRegards,\n\nCorvane 5.2\n";

// Takes the vector by value because it sorts it. The index is p times the size, capped at the last
// element: with 2000 samples p50 reads index 1000, p99 index 1980, and p = 1.0 gives 2000, capped
// to 1999, the maximum. An empty vector gives 0.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

void MailSendLatencyServerDown(benchmark::State &state) {
    Scratch scratch;
    if (!scratch.ok()) {
        state.SkipWithError("cannot open the database");
        return;
    }
    std::string server = "127.0.0.1:" + std::to_string(SmtpTestServer::freePort());
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = Clock::now();
        int rc = mailSend(server.c_str(), "console@print.example", "operator@example.org", nullptr,
                          "Corvane on HOST has crashed", kBody, 0);
        // The clock is read before rc is checked, so the sample covers mailSend alone.
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (rc != 0) {
            state.SkipWithError("mailSend failed");
            return;
        }
    }
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["max_us"] = percentile(us, 1.0);
}

void DeliveryThroughput(benchmark::State &state) {
    const int count = (int)state.range(0);
    for (auto _ : state) {
        // Declared before the server, so it is destroyed after it: the server is gone before its
        // received folder is deleted. Setup and teardown stay outside the manual time.
        Scratch scratch;
        SmtpTestServer server(scratch.received());
        if (!scratch.ok() || !server.start("accept")) {
            state.SkipWithError("cannot start the database or the SMTP server");
            return;
        }
        // The span covers queueing as well as delivery, so 500 messages arriving in 4 s count as
        // 125 per second.
        auto t0 = Clock::now();
        for (int i = 0; i < count; ++i)
            mailSend(server.address().c_str(), "console@print.example", "operator@example.org", nullptr,
                     "Corvane on HOST has crashed", kBody, 0);
        int arrived = server.waitForMessages(count, 120000);
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(s);
        state.counters["msgs_per_s"] = arrived / s;
        if (arrived < count)
            state.SkipWithError("not every message arrived");
    }
}

void ShutdownDuringHungTransfer(benchmark::State &state) {
    for (auto _ : state) {
        Scratch scratch;
        SmtpTestServer server(scratch.received());
        if (!scratch.ok() || !server.start("silent")) {
            state.SkipWithError("cannot start the database or the SMTP server");
            return;
        }
        // Set after Scratch, whose constructor writes 2 and 10 here. With limits this far above
        // the 2 s target, a shutdown that waited for a timeout would show in the figure.
        TWInitGlobals()->config.mailConnectTimeoutS = 300;
        TWInitGlobals()->config.mailTransferTimeoutS = 3600;
        mailSend(server.address().c_str(), "console@print.example", "operator@example.org", nullptr, "hung",
                 kBody, 0);
        std::string log = scratch.received() + "/connections.log";
        // Shutdown is timed only once the server has logged something, otherwise it might be
        // measured before the sender has connected.
        while (server.readFile(log).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto t0 = Clock::now();
        TWMailShutdown();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(s);
        // Each iteration overwrites this counter, so it reports the last run, while the
        // benchmark's time averages all three.
        state.counters["shutdown_ms"] = s * 1000;
    }
}

} // namespace

// The fixed count leaves 20 samples from the p99 index upwards, so that one slow call does not set
// p99.
BENCHMARK(MailSendLatencyServerDown)->Iterations(2000)->Unit(benchmark::kMicrosecond);
// Manual time makes the library use the SetIterationTime values, and the argument is the message
// count read through range(0).
BENCHMARK(DeliveryThroughput)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ShutdownDuringHungTransfer)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
