/*
 * logfiles.h - finds lines in the whole log: the current file and every
 * rotated one, without holding them. No widgets, so that tests drive it.
 */
#ifndef LOGFILES_H
#define LOGFILES_H

#include "logtail.h"

#include <QByteArray>
#include <QString>
#include <string>

/* Where a line starts: file 0 is the current file, n the file ".n". */
struct LogPosition {
    int file = -1;
    qint64 offset = 0;
    bool valid() const { return file >= 0; }
};

/* The stamp an operator's "YYYY-MM-DD HH:MM[:SS[.mmm]]" or
 * "HH:MM[:SS[.mmm]]" stands for, the date then taken from latest (a
 * stamp); empty when the text is no such time. */
QByteArray logStampFor(const QString &text, const QByteArray &latest);

struct LogHit {
    LogPosition at;
    LogLine line;
};

class LogFiles {
public:
    LogFiles(const QString &path, int backups);

    /* The last line before `before` (from the end of the current file when
     * it is not valid) whose bytes hold needle and that accepts, going back
     * into the rotated files; at.file -1 when there is none. A file that is
     * missing, refused or unreadable is passed over. */
    template <typename Accept>
    LogHit findBackward(const QByteArray &needle, LogPosition before, Accept accept) const;
    /* The first such line after the one at `after`, into the newer files. */
    template <typename Accept>
    LogHit findForward(const QByteArray &needle, LogPosition after, Accept accept) const;

    int backups() const { return backupCount; }
    std::string fileName(int index) const;

    /* The first line whose time stamp (the head's "YYYY-MM-DD
     * HH:MM:SS.mmm", compared as text) is at or after stamp, oldest file
     * first, found by bisecting each file on its line heads; at.file -1
     * when every line is older. Lines without a head are passed over. */
    LogHit findTime(const QByteArray &stamp) const;
    /* The time stamp of the last line with a head in the current file,
     * empty when there is none. */
    QByteArray lastStamp() const;

    /* The line starting at offset of file (its first kCutBytes). */
    bool readLine(int file, qint64 offset, LogLine *line) const;

private:
    /* Offsets of the lines of file holding needle, in [from, to): the last
     * one (backward) or the first one (forward) for which accept is true. */
    template <typename Accept>
    qint64 scan(int fd, qint64 from, qint64 to, const QByteArray &needle, bool backward, Accept accept,
                LogLine *line) const;
    int open(int file, qint64 *size) const;

    std::string path;
    int backupCount;
};

#include "logfiles_impl.h"

#endif
