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
    int open(int file, qint64 *size) const;

    std::string path;
    int backupCount;
};

#include "logfiles_impl.h"

#endif
