/*
 * uptime.cpp - the uptime text, shared by the console's window and
 * twadmin so that both say the same, and the clock it is counted on.
 */
#include "RAdev.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

size_t TWFormatUptime(int64_t elapsedSeconds, const char *day, const char *days, char *out, size_t size)
{
    if (!out || size == 0)
        return 0;
    /* A clock set back (negative) or beyond the 32-bit range shows as zero
     * rather than as a nonsense negative uptime. */
    int32_t elapsed = elapsedSeconds < 0 || elapsedSeconds > INT32_MAX ? 0 : static_cast<int32_t>(elapsedSeconds);
    int32_t totalHours = elapsed / 3600;
    int32_t dayCount = totalHours / 24;
    int32_t hours = totalHours - 24 * dayCount;
    int32_t rest = elapsed - 3600 * totalHours;
    int32_t minutes = rest / 60;
    int32_t seconds = rest - 60 * minutes;

    int n;
    if (dayCount != 0)
        n = snprintf(out, size, "%d %s %02d:%02d:%02d", dayCount, dayCount > 1 ? (days ? days : "") : (day ? day : ""),
                     hours, minutes, seconds);
    else
        n = snprintf(out, size, "%02d:%02d:%02d", hours, minutes, seconds);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

int64_t TWBootClockMs(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char *TWBootId(void)
{
    /* Read once: it cannot change while the process runs. Never
     * destroyed: the mail sender may still ask while the process exits. */
    static const std::string &id = *new std::string([] {
        char text[64] = "";
        if (FILE *f = fopen("/proc/sys/kernel/random/boot_id", "re")) {
            if (!fgets(text, sizeof text, f))
                text[0] = '\0';
            fclose(f);
        }
        std::string s(text);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        /* Only what a boot id is made of, so that it can stand in a label. */
        for (char c : s)
            if (!isxdigit(static_cast<unsigned char>(c)) && c != '-')
                return std::string();
        return s;
    }());
    return id.c_str();
}
