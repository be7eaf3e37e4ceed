/*
 * statusfile.cpp - the console's status file: the text exposition format
 * written from a TWConsoleStatus and read back, and the atomic write.
 *
 * One table names every plain metric with its field; the writer and the
 * reader both walk it, so the two cannot drift apart. The labelled metrics
 * (the state set and the server's program) are written and read beside it.
 */
#include "RAdev.h"
#include "internal.h"
#include "twstatus.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Put before each metric name on writing. The reader strips it again and skips samples that lack
// it, while the tables hold the bare names.
const char kPrefix[] = "servermanager_";
/* A status file is a few kilobytes; anything much larger is not one. */
constexpr size_t kMaxFileBytes = 64 * 1024;

// The index is the value of controllerState, so the order must match the state constants. The
// names are also the label values in the file, which makes renaming one a change of format.
const char *const kStateNames[TW_CONTROLLER_STATES] = {"Started", "Stopping", "Restarting", "Stopped",
                                                        "ForeignServer"};

// Always metrics are written every time and must be present on reading. SpoolKnown metrics are
// left out when the spool's state is not known, and their absence is then no sign of damage.
enum class When { Always, SpoolKnown };

// One row ties a metric's name to a field by byte offset. The type of the field is not checked, so
// a row may only name an int64_t member of TWConsoleStatus.
struct Metric {
    const char *name;   /* without the prefix */
    const char *type;
    const char *help;
    size_t offset;      /* of an int64_t field */
    When when;
};

#define FIELD(f) offsetof(TWConsoleStatus, f)

/* In file order. The spool's two gauges come before the last counters so
 * that the file always ends with a metric every file has: a file cut short
 * then lacks one and is known as damaged. */
const Metric kHead[] = {
    {"console_pid", "gauge", "Process id of the console that writes this file.", FIELD(consolePid), When::Always},
    {"console_start_time_seconds", "gauge", "When the console started, in seconds since the epoch.",
     FIELD(consoleStartTime), When::Always},
};
// These follow the labelled metrics in the file. A row added here becomes required on reading if
// it is marked Always, so files written without it are then reported as damaged.
const Metric kBody[] = {
    {"server_up", "gauge", "1 while the image server runs as the console's child process, else 0.",
     FIELD(serverUp), When::Always},
    {"server_restart_pending", "gauge", "1 while a restart of the server after an unexpected exit is due, else 0.",
     FIELD(restartPending), When::Always},
    {"server_since_timestamp_seconds", "gauge",
     "Start of the uptime the console shows: the last start, initialisation step 10 or exit.", FIELD(serverSince),
     When::Always},
    {"server_init_progress", "gauge", "Initialisation progress of the server, 0 to 11; 11 means complete.",
     FIELD(initProgress), When::Always},
    {"server_starts_total", "counter", "Server launches, carried on by each holder of the console lock.", FIELD(starts), When::Always},
    {"server_requested_stops_total", "counter", "Server exits the console had asked for (stop or restart).",
     FIELD(requestedStops), When::Always},
    {"server_unexpected_exits_total", "counter", "Server exits the console had not asked for.",
     FIELD(unexpectedExits), When::Always},
    {"server_automatic_restarts_total", "counter", "Server launches by the restart after an unexpected exit.",
     FIELD(automaticRestarts), When::Always},
    {"server_last_unexpected_exit_timestamp_seconds", "gauge",
     "When the server last exited unexpectedly, in seconds since the epoch; 0 if it has not.",
     FIELD(lastUnexpectedExitTime), When::Always},
    {"server_last_unexpected_exit_code", "gauge",
     "Exit code of the last unexpected exit; -1 when a signal ended the server.", FIELD(lastUnexpectedExitCode),
     When::Always},
    {"server_last_unexpected_exit_signal", "gauge",
     "Signal that ended the server at its last unexpected exit; 0 when it exited by itself.",
     FIELD(lastUnexpectedExitSignal), When::Always},
    {"server_output_lines_total", "counter", "Lines of server output written to the log.", FIELD(outputLines),
     When::Always},
    {"server_output_bytes_total", "counter", "Bytes of server output written to the log, line ends not counted.",
     FIELD(outputBytes), When::Always},
    {"server_uptime_seconds", "gauge",
     "Uptime of the server on the console's boot clock (s), which wall-clock steps leave alone; 0 when not running.",
     FIELD(serverUptime), When::Always},
    {"server_crash_loop", "gauge",
     "1 while the server is in a crash loop (more crashes than [mail] crash_notice_limit within the window).",
     FIELD(crashLoop), When::Always},
    {"server_unexpected_exits_window", "gauge", "Unexpected exits within [mail] crash_notice_window_s.",
     FIELD(recentUnexpectedExits), When::Always},
    {"mail_held", "gauge", "Mail messages kept in memory because the spool could not take them yet.",
     FIELD(mailHeld), When::Always},
    {"mail_spool_depth", "gauge", "Mail messages waiting in the spool (of every process using the database).",
     FIELD(spoolDepth), When::SpoolKnown},
    {"mail_spool_oldest_age_seconds", "gauge", "Age of the oldest message waiting in the spool; 0 when none waits.",
     FIELD(spoolOldestAge), When::SpoolKnown},
    {"mail_spooled_total", "counter", "Crash notices the console spooled.", FIELD(mailSpooled), When::Always},
    {"mail_delivered_total", "counter", "Mail messages the console's mail sender delivered.", FIELD(mailDelivered),
     When::Always},
    {"mail_dropped_total", "counter", "Mail messages the console's mail sender dropped (refused or expired).",
     FIELD(mailDropped), When::Always},
};
#undef FIELD

const char kStateMetric[] = "controller_state";
const char kInfoMetric[] = "server_info";
const char kSpeedMetric[] = "server_speed";
const char kClockMetric[] = "console_boot_clock_seconds";

// Turns the offset of a table row into a reference to the field; the parser assigns through it.
// The const overload below returns the value for the writer.
int64_t &field(TWConsoleStatus *s, const Metric &m)
{
    return *reinterpret_cast<int64_t *>(reinterpret_cast<char *>(s) + m.offset);
}
int64_t field(const TWConsoleStatus *s, const Metric &m)
{
    return *reinterpret_cast<const int64_t *>(reinterpret_cast<const char *>(s) + m.offset);
}

/* ---- writing ---------------------------------------------------------- */

void header(std::string &out, const char *name, const char *type, const char *help)
{
    out += "# HELP ";
    out += kPrefix;
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += kPrefix;
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string &out, const char *name, const std::string &labels, const char *value)
{
    out += kPrefix;
    out += name;
    out += labels;
    out += ' ';
    out += value;
    out += '\n';
}

void intSample(std::string &out, const char *name, const std::string &labels, int64_t value)
{
    // The longest value, -9223372036854775808, takes 20 characters and a terminator, so it fits.
    char text[24];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    sample(out, name, labels, text);
}

void writeMetrics(std::string &out, const TWConsoleStatus *s, const Metric *begin, const Metric *end)
{
    for (const Metric *m = begin; m != end; ++m) {
        // Leaving the gauge out, rather than writing 0, lets the reader tell an unknown spool from
        // an empty one.
        if (m->when == When::SpoolKnown && !s->spoolKnown)
            continue;
        header(out, m->name, m->type, m->help);
        intSample(out, m->name, "", field(s, *m));
    }
}

/* A label value with the exposition format's three escapes. */
std::string quoted(const char *value)
{
    // The surrounding quotes are part of the result: a"b becomes "a\"b". parseLabels undoes the
    // same three escapes, so both must change together.
    std::string q = "\"";
    for (const char *p = value; *p; ++p) {
        if (*p == '\\' || *p == '"')
            q += '\\', q += *p;
        else if (*p == '\n')
            q += "\\n";
        else
            q += *p;
    }
    return q + '"';
}

// Builds the whole file in memory: the process metrics, the state set, the optional program and
// speed, the clock, then the remaining table. TWStatusFormat and TWStatusWrite both use it and so
// give the same text.
std::string formatStatus(const TWConsoleStatus *s)
{
    std::string out;
    out.reserve(4096);
    writeMetrics(out, s, std::begin(kHead), std::end(kHead));

    header(out, kStateMetric, "gauge", "The console's controller state: 1 for the state it is in, 0 for the others.");
    // One sample is written for each state, 1 for the current one and 0 for the rest. A
    // controllerState outside the range writes five zeros, which TWStatusParse rejects.
    for (int i = 0; i < TW_CONTROLLER_STATES; ++i)
        intSample(out, kStateMetric, "{state=" + quoted(kStateNames[i]) + "}", s->controllerState == i);

    // Before any program has been recorded the whole metric is missing, and the parser leaves
    // program empty.
    if (s->program[0]) {
        header(out, kInfoMetric, "gauge", "The program the console started last and how; always 1.");
        intSample(out, kInfoMetric,
                  "{program=" + quoted(s->program) + ",mode=" + quoted(s->clusterNode ? "cluster_node" : "server") +
                      ",safe_mode=" + quoted(s->safeMode ? "true" : "false") + "}",
                  1);
    }
    // An infinite or NaN speed is left out like an unknown one. Seventeen significant digits are
    // enough for a double to come back unchanged when read.
    if (s->speedKnown && std::isfinite(s->speed)) {
        char text[32];
        snprintf(text, sizeof text, "%.17g", s->speed);
        header(out, kSpeedMetric, "gauge", "The server's last speed read-out.");
        sample(out, kSpeedMetric, "", text);
    }
    {
        char text[32];
        // Whole seconds and milliseconds are printed as separate integers, which avoids
        // floating-point rounding. The zero padding matters: 12005 ms must become 12.005, not
        // 12.5.
        snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(s->writtenBootMs / 1000),
                 static_cast<long long>(s->writtenBootMs % 1000));
        header(out, kClockMetric, "gauge",
               "The console's boot clock (CLOCK_BOOTTIME, s) when it wrote this file, and the boot it counts.");
        sample(out, kClockMetric, "{boot_id=" + quoted(s->bootId) + "}", text);
    }
    // This table has to stay last, because its final row is one that every complete file contains.
    writeMetrics(out, s, std::begin(kBody), std::end(kBody));
    return out;
}

/* ".NAME.PID.tmp" in the folder of path: no "*.prom" name, so the textfile
 * collector never reads a half-written file. */
std::string temporaryPath(const char *path)
{
    // The temporary file has to share the target's folder, since rename cannot cross file systems.
    // For process 4711, data/status.prom becomes data/.status.prom.4711.tmp; a path without a
    // slash gives a name in the current directory.
    std::string p = path;
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    return dir + "." + base + "." + std::to_string(static_cast<long>(getpid())) + ".tmp";
}

int createTemporary(const std::string &tmp)
{
    // O_EXCL makes the open fail with EEXIST when the name is already taken, which is what the
    // retry below relies on. The retry happens once; a second failure is returned to the caller
    // with errno set.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(tmp.c_str(), flags, 0640);
    if (fd < 0 && errno == EEXIST) {
        /* Left by a process of the same pid that died between the open and
         * the rename. The folder is the installation's own, and O_EXCL
         * keeps a link planted meanwhile from being followed. */
        unlink(tmp.c_str());
        fd = open(tmp.c_str(), flags, 0640);
    }
    if (fd >= 0)
        fchmod(fd, 0640);   /* whatever the umask */
    return fd;
}

/* ---- reading ---------------------------------------------------------- */

class Reasons {
public:
    // Wraps the caller's message buffer, which may be null or of size zero; the text is then
    // dropped. Longer messages are truncated to fit.
    Reasons(char *why, size_t size) : why_(why), size_(size) {}
    // Passes the text as an argument rather than as the format, so a percent sign in it is printed
    // as it stands.
    int fail(const char *text) { return fail("%s", text); }
    template <typename... Args>
    int fail(const char *format, Args... args)
    {
        if (why_ && size_)
            snprintf(why_, size_, format, args...);
        return -1;
    }

private:
    char *why_;
    size_t size_;
};

/* One sample line: name, optional {labels}, value. */
struct Line {
    std::string name;
    std::string labels[3][2];   /* up to three name="value" pairs */
    int labelCount = 0;
    double value = 0;
};

// Expects p at the opening brace and leaves it just after the closing one. On false, p and line
// are left part way through, so the caller must give up the whole line.
bool parseLabels(const char *&p, const char *end, Line &line)
{
    ++p;   /* '{' */
    while (p < end && *p != '}') {
        // Three pairs are the capacity of Line and exactly what server_info uses (program, mode,
        // safe_mode). A fourth label there needs a larger array, or the file could not be read
        // back.
        if (line.labelCount == 3)
            return false;
        const char *name = p;
        while (p < end && *p != '=' && *p != '}' && *p != ',')
            ++p;
        // The test of p + 1 against end comes before p[1] is read, so a line ending in an equals
        // sign does not cause a read beyond it.
        if (p >= end || *p != '=' || p + 1 >= end || p[1] != '"')
            return false;
        std::string &key = line.labels[line.labelCount][0];
        std::string &value = line.labels[line.labelCount][1];
        key.assign(name, p);
        p += 2;
        while (p < end && *p != '"') {
            if (*p == '\\') {
                if (++p >= end)
                    return false;
                // Only n has a special meaning after a backslash; any other character stands for
                // itself, which covers the escaped quote and backslash.
                value += *p == 'n' ? '\n' : *p;
            } else {
                value += *p;
            }
            ++p;
        }
        // The value ran to the end of the line without its closing quote.
        if (p >= end)
            return false;
        ++p;   /* the closing '"' */
        ++line.labelCount;
        if (p < end && *p == ',')
            ++p;
    }
    if (p >= end)
        return false;
    ++p;   /* '}' */
    return true;
}

// Accepts a name, optional labels, one space and a number. For
// servermanager_controller_state{state="Started"} 1 the result is that name, one label pair and
// the value 1.
bool parseLine(const char *p, const char *end, Line &line)
{
    const char *name = p;
    while (p < end && *p != '{' && *p != ' ')
        ++p;
    line.name.assign(name, p);
    if (line.name.empty())
        return false;
    if (p < end && *p == '{' && !parseLabels(p, end, line))
        return false;
    if (p >= end || *p != ' ')
        return false;
    // The text between p and end has no terminator of its own, and strtod needs one, so the value
    // is copied first.
    std::string value(p + 1, end);
    char *stop = nullptr;
    line.value = strtod(value.c_str(), &stop);
    // The number must use up the rest of the line. A missing value is refused, and so is anything
    // after the number, such as a timestamp.
    return !value.empty() && stop && *stop == '\0';
}

// The returned pointer refers to a string inside line and is valid only as long as that object.
// Null means that the label is absent, which differs from an empty value.
const char *label(const Line &line, const char *name)
{
    for (int i = 0; i < line.labelCount; ++i)
        if (line.labels[i][0] == name)
            return line.labels[i][1].c_str();
    return nullptr;
}

// Takes the name without its prefix. The index runs on across both tables: kHead has two rows, so
// server_up, the first of kBody, gets index 2. TWStatusParse uses this numbering for its seen
// array.
const Metric *findMetric(const std::string &name, size_t *index)
{
    size_t i = 0;
    for (const Metric *table : {kHead, kBody}) {
        size_t count = table == kHead ? std::size(kHead) : std::size(kBody);
        for (size_t k = 0; k < count; ++k, ++i)
            if (name == table[k].name) {
                *index = i;
                return &table[k];
            }
    }
    return nullptr;
}

} // namespace

const char *TWControllerStateName(int state)
{
    return state >= 0 && state < TW_CONTROLLER_STATES ? kStateNames[state] : "unknown";
}

// Returns an allocated copy of the text that the caller has to release, or null for a null status.
char *TWStatusFormat(const TWConsoleStatus *status)
{
    if (!status)
        return nullptr;
    return AllocateAndCopyString(formatStatus(status).c_str());
}

// Writes a temporary file and renames it over path, so a reader finds either the previous file or
// the complete new one. On failure it returns -1 with errno set, and the file at path is left as
// it was.
int TWStatusWrite(const char *path, const TWConsoleStatus *status)
{
    if (!path || !*path || !status) {
        errno = EINVAL;
        return -1;
    }
    std::string text = formatStatus(status);
    std::string tmp = temporaryPath(path);
    int fd = createTemporary(tmp);
    if (fd < 0)
        return -1;
    bool ok = twWriteAll(fd, text.data(), text.size());
    int saved = errno;
    // The close stands on the left of the && so that it runs even after a failed write. Its result
    // counts because some write errors are reported only at that point.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path) == 0)
        return 0;
    saved = errno ? errno : saved;
    // Removing the temporary file can change errno, so the cause of the failure is saved first and
    // put back afterwards.
    unlink(tmp.c_str());
    errno = saved;
    return -1;
}

// Reads the text into a freshly reset status. On -1 the fields filled so far stay in it, so
// callers should use status only after a result of 0.
int TWStatusParse(const char *text, size_t length, TWConsoleStatus *status, char *why, size_t whySize)
{
    Reasons reasons(why, whySize);
    if (!text || !status)
        return reasons.fail("no text");
    *status = TWConsoleStatus{};
    // Zero is a real state (Started), so -1 marks that none has been read yet.
    status->controllerState = -1;
    if (length == 0)
        return reasons.fail("the file is empty");
    if (memchr(text, '\0', length))
        return reasons.fail("the file holds NUL bytes");
    // Besides catching a cut file, this guarantees that the memchr for the line end in the loop
    // below finds one for every line.
    if (text[length - 1] != '\n')
        return reasons.fail("the file is cut short (no line end at its end)");

    constexpr size_t kMetrics = std::size(kHead) + std::size(kBody);
    bool seen[kMetrics] = {};
    int statesSeen = 0, statesSet = 0;
    const size_t prefixLen = sizeof kPrefix - 1;
    const char *p = text, *end = text + length;
    for (int lineNo = 1; p < end; ++lineNo) {
        const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *lineEnd = eol;
        const char *next = eol + 1;
        // Blank lines and the HELP and TYPE comments carry no values and are skipped.
        if (lineEnd == p || *p == '#') {
            p = next;
            continue;
        }
        Line line;
        if (!parseLine(p, lineEnd, line))
            return reasons.fail("line %d is not a metric: %.60s", lineNo, std::string(p, lineEnd).c_str());
        p = next;
        // Metrics with another prefix are ignored, but only after parsing: a malformed line fails
        // the file whatever its name.
        if (line.name.compare(0, prefixLen, kPrefix) != 0)
            continue;   /* not ours */
        std::string name = line.name.substr(prefixLen);
        size_t index = 0;
        // A name with our prefix that matches no table row and no labelled metric falls through
        // every branch and is ignored. If a table metric appears twice, the later value replaces
        // the earlier one.
        if (const Metric *m = findMetric(name, &index)) {
            field(status, *m) = static_cast<int64_t>(line.value);
            seen[index] = true;
        } else if (name == kStateMetric) {
            const char *state = label(line, "state");
            for (int i = 0; state && i < TW_CONTROLLER_STATES; ++i)
                if (strcmp(state, kStateNames[i]) == 0) {
                    // Both counts are needed: the first shows that the set is complete, the second
                    // that exactly one state is marked 1. An unknown state name adds to neither.
                    ++statesSeen;
                    if (line.value == 1) {
                        ++statesSet;
                        status->controllerState = i;
                    }
                }
        } else if (name == kInfoMetric) {
            const char *program = label(line, "program");
            const char *mode = label(line, "mode");
            const char *safe = label(line, "safe_mode");
            if (!program || !mode || !safe)
                return reasons.fail("line %d: %s lacks a label", lineNo, line.name.c_str());
            // A program name longer than the field is truncated and still terminated.
            snprintf(status->program, sizeof status->program, "%s", program);
            status->clusterNode = strcmp(mode, "cluster_node") == 0;
            status->safeMode = strcmp(safe, "true") == 0;
        } else if (name == kSpeedMetric) {
            status->speedKnown = 1;
            status->speed = line.value;
        } else if (name == kClockMetric) {
            const char *boot = label(line, "boot_id");
            snprintf(status->bootId, sizeof status->bootId, "%s", boot ? boot : "");
            // The seconds are turned back into milliseconds by rounding, because a decimal such as
            // 12.345 has no exact binary form and truncation could lose a millisecond. Zero,
            // negative and NaN values become 0.
            status->writtenBootMs = line.value > 0 ? static_cast<int64_t>(std::llround(line.value * 1000)) : 0;
        }
    }
    if (statesSeen != TW_CONTROLLER_STATES || statesSet != 1)
        return reasons.fail("the controller state is missing or not one of the five");
    // Walks the tables in the same order as findMetric, so i matches the indexes stored in seen.
    size_t i = 0;
    for (const Metric *table : {kHead, kBody}) {
        size_t count = table == kHead ? std::size(kHead) : std::size(kBody);
        for (size_t k = 0; k < count; ++k, ++i) {
            // Either spool gauge is enough to mark the spool as known; with neither present it
            // stays unknown and the file is still accepted.
            if (table[k].when == When::SpoolKnown)
                status->spoolKnown |= seen[i];
            else if (!seen[i])
                return reasons.fail("%s%s is missing", kPrefix, table[k].name);
        }
    }
    return 0;
}

// Opens the file, checks it, reads it and only then parses it, so status is left untouched unless
// the whole text was read. The result separates missing, unreadable, refused and damaged files,
// with an explanation in why.
int TWStatusRead(const char *path, TWConsoleStatus *status, struct stat *st, char *why, size_t whySize)
{
    Reasons reasons(why, whySize);
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer. O_NOFOLLOW
    // makes a symbolic link at the end of the path fail with ELOOP.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // errno is kept because formatting the message may change it before the tests below.
        int e = errno;
        reasons.fail("%s: %s", path, strerror(e));
        if (e == ENOENT)
            return TW_STATUS_MISSING;
        // The comma operator stores the message and then yields the status code in place of fail's
        // -1; the results below are built in the same way.
        if (e == ELOOP)
            return reasons.fail("%s is a symbolic link; not read", path), TW_STATUS_REFUSED;
        return e == EACCES ? TW_STATUS_UNREADABLE : TW_STATUS_REFUSED;
    }
    struct stat own;
    // The caller may pass null when it does not need the file's details; the checks below still
    // need a place for them.
    if (!st)
        st = &own;
    char trustWhy[TW_PATH_MAX + 200];

    int result = TW_STATUS_READ_OK;
    std::string text;
    // The checks work on the open descriptor, so they describe the very file that is read, even if
    // path is replaced meanwhile.
    if (fstat(fd, st) != 0) {
        result = (reasons.fail("%s: %s", path, strerror(errno)), TW_STATUS_UNREADABLE);
    } else if (!S_ISREG(st->st_mode)) {
        result = (reasons.fail("%s is not a regular file; not read", path), TW_STATUS_REFUSED);
    } else if (TWCheckOpenFile(fd, path, TW_FILE_DATA, trustWhy, sizeof trustWhy) != 0) {
        result = (reasons.fail("%s", trustWhy), TW_STATUS_REFUSED);
    } else if (st->st_size > static_cast<off_t>(kMaxFileBytes)) {
        result = (reasons.fail("%s is %lld bytes, too large for a status file", path,
                               static_cast<long long>(st->st_size)),
                  TW_STATUS_DAMAGED);
    } else {
        char chunk[8192];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                result = (reasons.fail("%s: %s", path, strerror(errno)), TW_STATUS_UNREADABLE);
                break;
            }
            if (n == 0)
                break;
            text.append(chunk, static_cast<size_t>(n));
            // The size was checked before reading, but the file may have grown since. Testing
            // after each chunk limits the text to 64 KiB plus at most one chunk of 8 KiB.
            if (text.size() > kMaxFileBytes) {
                result = (reasons.fail("%s grew too large while being read", path), TW_STATUS_DAMAGED);
                break;
            }
        }
    }
    // Every outcome after a successful open passes through here, which is why the branches above
    // set result instead of returning.
    close(fd);
    if (result != TW_STATUS_READ_OK)
        return result;
    // The parser's reason gets its own buffer because the final message, which adds the path, is
    // written to why and must not overlap its source.
    char parseWhy[256] = "";
    if (TWStatusParse(text.data(), text.size(), status, parseWhy, sizeof parseWhy) != 0)
        return reasons.fail("%s is damaged: %s", path, parseWhy), TW_STATUS_DAMAGED;
    return TW_STATUS_READ_OK;
}
