/*
 * wait.h - waiting in a test for something another process or thread does,
 * and probing the file locks the console and the image server hold.
 */
#ifndef TEST_WAIT_H
#define TEST_WAIT_H

#include <functional>
#include <string>

/* Polls done every 50 ms until it is true (true) or timeoutMs has passed
 * (false). */
bool waitFor(const std::function<bool()> &done, int timeoutMs);

/* True when another open file description holds the flock(2) lock of path;
 * false when it is free or the file cannot be opened. */
bool lockHeldByOther(const std::string &path);

#endif
