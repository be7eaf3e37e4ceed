/*
 * log_clients.cpp - the registered log clients, and the delivery of every
 * message to them on the calling thread.
 *
 * The client list is an immutable snapshot behind an atomic pointer. A
 * delivering thread marks itself by making its sequence counter odd;
 * removal publishes a new snapshot and then waits only for the threads
 * that were delivering at that moment (a grace period), so a removed
 * client is never called after LogErrorRemoveClient returns. The memory
 * barrier this needs between "I am delivering" and "which snapshot" is
 * paid by the remover (membarrier(2)) where the kernel offers it, not by
 * every message.
 */
#include "log_internal.h"

#include <climits>
#include <mutex>
#include <vector>

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

/* Messages a client logs from its callback reach clients one level deep;
 * deeper ones go to the file only. */
constexpr int kMaxDeliveryDepth = 2;

struct Client {
    TWLogClient callback;
    void *clientData;
    int id;
    std::atomic<bool> alive{true};
};

struct Snapshot {
    std::vector<Client *> clients;
};

struct Registry {
    std::mutex mutex;
    std::atomic<Snapshot *> snapshot{new Snapshot};
    std::atomic<size_t> clientCount{0};
    int nextId = 1;
    std::vector<Snapshot *> retiredSnapshots;  /* under mutex */
    std::vector<Client *> retiredClients;      /* under mutex */
};

/* Asks the kernel for process-wide barriers on behalf of the remover; the
 * delivering threads then need only a compiler barrier. */
bool registerMembarrier() {
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

std::atomic<bool> g_membarrier{false};

Registry *newRegistry() {
    g_membarrier.store(registerMembarrier(), std::memory_order_relaxed);
    return new Registry;
}

/* Created on first use and never destroyed: threads may log during exit. */
Registry &registry() {
    static Registry *r = newRegistry();
    return *r;
}

/* Set up while the process is still single-threaded: registering for
 * membarrier costs tens of milliseconds once other threads run. */
const bool kRegistryAtLoad = (registry(), true);

void forkPrepare() { registry().mutex.lock(); }
void forkParent() { registry().mutex.unlock(); }
void forkChild() {
    g_membarrier.store(registerMembarrier(), std::memory_order_relaxed);
    registry().mutex.unlock();
}
const int kForkHandlers = pthread_atfork(forkPrepare, forkParent, forkChild);

/* Waits until every thread that was delivering when the new snapshot was
 * published has finished. A thread that is itself waiting here from inside
 * a callback is not waited for (two such threads would otherwise wait for
 * each other); the alive flags keep it from calling removed clients.
 * Returns true when no thread was skipped, i.e. no thread can still hold an
 * older snapshot. */
bool waitForReaders(LogThreadRecord *self) {
    if (!g_membarrier.load(std::memory_order_relaxed) ||
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
        std::atomic_thread_fence(std::memory_order_seq_cst);
    bool complete = !(self && self->depth > 0);
    if (!complete) self->parked.store(true, std::memory_order_seq_cst);
    for (LogThreadRecord *r = twLogThreads(); r; r = r->next) {
        if (r == self) continue;
        uint64_t seq = r->deliverySeq.load(std::memory_order_acquire);
        if (!(seq & 1)) continue;
        while (r->deliverySeq.load(std::memory_order_acquire) == seq) {
            if (r->parked.load(std::memory_order_acquire)) {
                complete = false;
                break;
            }
            std::this_thread::yield();
        }
    }
    if (self) self->parked.store(false, std::memory_order_release);
    return complete;
}

/* Publishes next (the registry's mutex held by the caller, who passes the
 * lock) and frees the old snapshots once no thread can be reading them. */
void publish(std::unique_lock<std::mutex> &lock, Snapshot *next, Client *removed) {
    Registry &reg = registry();
    Snapshot *old = reg.snapshot.exchange(next, std::memory_order_seq_cst);
    reg.clientCount.store(next->clients.size(), std::memory_order_relaxed);
    std::vector<Snapshot *> snapshots;
    std::vector<Client *> clients;
    snapshots.swap(reg.retiredSnapshots);
    clients.swap(reg.retiredClients);
    snapshots.push_back(old);
    if (removed) clients.push_back(removed);
    lock.unlock();

    if (waitForReaders(twLogThisThreadIfAny())) {
        for (Snapshot *p : snapshots) delete p;
        for (Client *p : clients) delete p;
        return;
    }
    lock.lock();
    reg.retiredSnapshots.insert(reg.retiredSnapshots.end(), snapshots.begin(), snapshots.end());
    reg.retiredClients.insert(reg.retiredClients.end(), clients.begin(), clients.end());
    lock.unlock();
}

} /* namespace */

void twLogDeliver(LogThreadRecord *r, const char *source, const char *context, const TWLogLine *lines,
                  size_t count) {
    Registry &reg = registry();
    if (r->depth >= kMaxDeliveryDepth || reg.clientCount.load(std::memory_order_relaxed) == 0) return;
    bool outermost = r->depth == 0;
    uint64_t seq = 0;
    if (outermost) {
        seq = r->deliverySeq.load(std::memory_order_relaxed);
        r->deliverySeq.store(seq + 1, std::memory_order_relaxed);
        /* Pairs with the barrier in waitForReaders: either we see the new
         * snapshot or the remover sees us delivering. */
        if (g_membarrier.load(std::memory_order_relaxed)) std::atomic_signal_fence(std::memory_order_seq_cst);
        else std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    ++r->depth;
    Snapshot *snap = reg.snapshot.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
        for (Client *c : snap->clients) {
            if (c->alive.load(std::memory_order_acquire)) c->callback(c->clientData, source, context, lines[i].text);
        }
    }
    --r->depth;
    if (outermost) r->deliverySeq.store(seq + 2, std::memory_order_release);
}

int LogErrorAddClient(TWLogClient callback, void *clientData) {
    if (!callback) return -1;
    Registry &reg = registry();
    std::unique_lock<std::mutex> lock(reg.mutex);
    Client *c = new Client;
    c->callback = callback;
    c->clientData = clientData;
    c->id = reg.nextId++;
    if (reg.nextId == INT_MAX) reg.nextId = 1;
    Snapshot *next = new Snapshot(*reg.snapshot.load(std::memory_order_relaxed));
    next->clients.push_back(c);
    int id = c->id;
    publish(lock, next, nullptr);
    return id;
}

int LogErrorRemoveClient(int id) {
    Registry &reg = registry();
    std::unique_lock<std::mutex> lock(reg.mutex);
    Snapshot *current = reg.snapshot.load(std::memory_order_relaxed);
    Snapshot *next = new Snapshot;
    Client *removed = nullptr;
    for (Client *c : current->clients) {
        if (c->id == id && !removed) removed = c;
        else next->clients.push_back(c);
    }
    if (!removed) {
        delete next;
        return -1;
    }
    removed->alive.store(false, std::memory_order_seq_cst);
    publish(lock, next, removed);
    return 0;
}
