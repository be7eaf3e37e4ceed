/*
 * Polls a condition against a steady clock and probes a file lock without blocking.
 */
#include "wait.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool lockHeldByOther(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    // flock(2) locks belong to the open file description, so a lock this same process took through
    // another open() also counts.
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);   /* releases our lock, if we got it */
    return held;
}
