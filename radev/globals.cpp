/*
 * globals.cpp - the process's one ServerGlobals record and the two stages
 * of the library's start-up.
 */
#include "RAdev.h"
#include "internal.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<ServerGlobals *> g_globals{nullptr};
std::mutex g_globalsMutex;

} /* namespace */

ServerGlobals *TWInitGlobals(void) {
    std::lock_guard<std::mutex> guard(g_globalsMutex);
    ServerGlobals *g = g_globals.load(std::memory_order_relaxed);
    if (g) return g;
    g = static_cast<ServerGlobals *>(TW_calloc(1, sizeof(ServerGlobals)));
    if (!g) return nullptr;
    twConfigSetDefaults(&g->config);
    g_globals.store(g, std::memory_order_release);
    return g;
}

ServerGlobals *twGlobals(void) { return g_globals.load(std::memory_order_acquire); }

/* Memory and lists come straight from the C runtime: nothing to prepare. */
int TW_InitSubSystems(int flags) { return 0; }

int TW_InitSubSystems2(void) {
    TWConfig defaults;
    const TWConfig *config;
    if (ServerGlobals *g = twGlobals()) {
        config = &g->config;
    } else {
        twConfigSetDefaults(&defaults);
        config = &defaults;
    }
    int rc = TWLogOpen(config->logFile, config->logMaxSize, config->logBackups);
    if (TWMailStart() != 0) rc = -1;
    return rc;
}
