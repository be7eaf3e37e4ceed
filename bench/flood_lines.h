/*
 * flood_lines.h - the lines of bench/flood_writer's floods, for the writer
 * and for flood_console, which checks that the log holds all free text.
 *
 * Every line is 80 bytes, LF included. "text": free text only. "tags": one
 * line in 20 tagged (progress, status and speed in turn), the rest free
 * text. "progress": progress lines only, the steps -1 to 10 in turn.
 */
#ifndef FLOOD_LINES_H
#define FLOOD_LINES_H

#include <algorithm>
#include <cstring>
#include <string>

enum class FloodKind { Text, Tags, Progress, Invalid };

inline FloodKind floodKind(const char *name)
{
    if (!name || !*name || std::strcmp(name, "text") == 0)
        return FloodKind::Text;
    if (std::strcmp(name, "tags") == 0)
        return FloodKind::Tags;
    if (std::strcmp(name, "progress") == 0)
        return FloodKind::Progress;
    return FloodKind::Invalid;
}

constexpr size_t kFloodLine = 80;

/* Lines after which the pattern repeats. */
inline size_t floodPeriod(FloodKind kind)
{
    return kind == FloodKind::Tags ? 60 : kind == FloodKind::Progress ? 12 : 1;
}

inline bool floodLineIsFree(FloodKind kind, long long index)
{
    return kind == FloodKind::Text || (kind == FloodKind::Tags && index % 20 != 0);
}

/* Line index of the pattern, LF included; it depends on index modulo the period alone. */
inline std::string floodLine(FloodKind kind, long long index)
{
    std::string line;
    if (floodLineIsFree(kind, index)) {
        line = "flood line of eighty bytes: ";
    } else if (kind == FloodKind::Progress) {
        line = "<progress = " + std::to_string(index % 12 - 1) + " ";   /* blanks after the number are allowed */
    } else {
        switch (index / 20 % 3) {
        case 0: line = "<progress = 5 "; break;
        case 1: line = "<status = flood status line "; break;
        default: line = "<speed = 12.5 pages/min "; break;
        }
    }
    const char pad = line[0] == '<' ? ' ' : 'x';
    line.resize(kFloodLine - 2, pad);
    line += line[0] == '<' ? '>' : 'x';
    line += '\n';
    return line;
}

/* The free text of the first bytes of a flood, LFs aside: what the log
 * must hold. */
inline long long floodFreeTextBytes(FloodKind kind, long long bytes)
{
    long long text = 0;
    for (long long i = 0; i * (long long)kFloodLine < bytes; ++i) {
        if (!floodLineIsFree(kind, i))
            continue;
        const long long length = std::min<long long>(kFloodLine, bytes - i * (long long)kFloodLine);
        text += length == (long long)kFloodLine ? length - 1 : length;
    }
    return text;
}

#endif
