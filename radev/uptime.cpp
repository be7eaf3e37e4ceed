/*
 * uptime.cpp - the uptime text, shared by the console's window and
 * twadmin so that both say the same.
 */
#include "RAdev.h"

#include <cstdint>
#include <cstdio>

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
