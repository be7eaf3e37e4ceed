/*
 * outputparser.h - the image server's output protocol, without widgets.
 *
 * A chunk read from one of the server's streams becomes lines, and each
 * line one event for a sink: a tagged line on standard output gives its
 * cleaned value to progress/status/error/speed, every other line (and
 * every line of standard error) is free text for the log.
 *
 * Free text is the hot path of a flooding server, so it is handed over as
 * UTF-8 bytes in runs of whole lines, ASCII lines in place in the chunk;
 * only tagged lines, which are rare, become QStrings.
 */
#ifndef OUTPUTPARSER_H
#define OUTPUTPARSER_H

#include "RAdev.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

class ServerOutputSink {
public:
    virtual ~ServerOutputSink() = default;
    /* "<progress = ": the value read as a number (0 when it is none). */
    virtual void progress(int32_t step) = 0;
    /* "<status = ", "<error = ", "<speed = ": the cleaned value. */
    virtual void status(const QString &value) = 0;
    virtual void error(const QString &value) = 0;
    virtual void speed(const QString &value) = 0;
    /* Untagged lines as UTF-8, in order: a run of them in one call, split
     * where an event of another kind comes between. Each line ends at an
     * LF, the last perhaps at text + size, where text[size] is then a NUL;
     * the text holds no NUL, may be written to (TWLogText takes it so),
     * and is valid only during the call. */
    virtual void freeText(char *text, size_t size) = 0;
};

/* Handles every line of chunk, in order. The bytes from the first NUL on
 * are dropped; lines end at LF (a CR before it stays in the line), and the
 * empty remainder after a final LF is no line. tagsApply is true for
 * standard output; on standard error every line is free text. The chunk
 * is taken by value since the sink may write to its free text: move it
 * in to spare the copy. */
void parseServerOutput(QByteArray chunk, bool tagsApply, ServerOutputSink &sink);
/* The same on size writable bytes at data; data[size] must be a NUL.
 * For a reader that reuses one buffer for every chunk. */
void parseServerOutput(char *data, size_t size, bool tagsApply, ServerOutputSink &sink);

/* The progress value rule: a base-10 integer with an optional sign and
 * white space around it, within the 32-bit signed range; anything else,
 * the empty text included, reads as 0. */
int32_t readProgressNumber(const char *text, size_t length);

#endif
