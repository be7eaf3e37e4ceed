/*
 * servicelink.cpp - the console's side of the control socket: connect,
 * prove the peer, "watch", and decode what the supervisor reports.
 */
#include "servicelink.h"

#include "RAdev.h"
#include "consoleconstants.h"
#include "twplatform.h"
#include "twstatus.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char kContext[] = "Server Manager";

/* The numeric words of a state line: their bounds, and where they go. */
struct NumberField {
    const char *key;
    int64_t min, max;
    void (*store)(ServiceStatus &, int64_t);
};

// parseServiceState() looks each numeric word up here and refuses the line if the value lies
// outside min..max. The bounds also keep the narrowing casts harmless: a port is at most 65535
// when it reaches its int. "cluster" and "safe" take any integer, and anything but 0 means true.
const NumberField kNumberFields[] = {
    {"running", 0, 1, [](ServiceStatus &s, int64_t n) { s.running = n == 1; }},
    {"pid", 0, INT64_MAX, [](ServiceStatus &s, int64_t n) { s.pid = n; }},
    {"progress", 0, kInitComplete, [](ServiceStatus &s, int64_t n) { s.progress = static_cast<int>(n); }},
    {"uptime", 0, INT64_MAX, [](ServiceStatus &s, int64_t n) { s.uptime = n; }},
    {"port", 0, 65535, [](ServiceStatus &s, int64_t n) { s.port = static_cast<int>(n); }},
    {"cluster", INT64_MIN, INT64_MAX, [](ServiceStatus &s, int64_t n) { s.clusterNode = n != 0; }},
    {"safe", INT64_MIN, INT64_MAX, [](ServiceStatus &s, int64_t n) { s.safeMode = n != 0; }},
    {"starts", 0, INT64_MAX, [](ServiceStatus &s, int64_t n) { s.starts = n; }},
    {"crashes", 0, INT64_MAX, [](ServiceStatus &s, int64_t n) { s.crashes = n; }},
};

// Decoding comes after the line was split at spaces, so an encoded space stays inside its value.
QString decodedText(const QByteArray &value) { return QString::fromUtf8(QByteArray::fromPercentEncoding(value)); }

} // namespace

// Spaces, '%', '=' and line breaks are all escaped, so a text can neither end its word nor its
// line: "a b" travels as "a%20b".
QByteArray encodeStateText(const QString &text) { return text.toUtf8().toPercentEncoding(); }

// Works on a local copy that is handed over only once the whole line has passed. When a key comes
// twice, the later word wins.
bool parseServiceState(const QByteArray &fields, ServiceStatus *status)
{
    ServiceStatus s;
    bool haveState = false, haveRunning = false;
    for (const QByteArray &word : fields.split(' ')) {
        if (word.isEmpty())
            continue;
        const int eq = word.indexOf('=');
        // Covers both a word without '=' (-1) and one with an empty key (0): "pid" and "=5" each
        // refuse the line.
        if (eq <= 0)
            return false;
        const QByteArray key = word.left(eq), value = word.mid(eq + 1);
        if (key == "state") {
            // Reset for a repeated "state" word, so that an unknown name in the second is not
            // excused by a good first one.
            haveState = false;
            for (ServerState st : {Started, Stopping, Restarting, Stopped, ForeignServer})
                if (value == TWControllerStateName(st)) {
                    s.state = st;
                    haveState = true;
                }
            if (!haveState)
                return false;
        } else if (key == "speedtext") {
            s.speed = decodedText(value);
        } else if (key == "status") {
            s.statusText = decodedText(value);
        } else {
            for (const NumberField &field : kNumberFields) {
                if (key != field.key)
                    continue;
                bool number = false;
                // number turns false for empty, non-numeric and overflowing text. "port=70000"
                // does convert, but then fails the range check.
                const qlonglong n = value.toLongLong(&number);
                if (!number || n < field.min || n > field.max)
                    return false;   /* a known word with a value it cannot have */
                field.store(s, n);
                haveRunning |= key == "running";
            }
        }
    }
    // Only the state and "running" are required; other absent words leave the defaults of
    // ServiceStatus.
    if (!haveState || !haveRunning)
        return false;
    *status = s;
    return true;
}

ServiceLink::ServiceLink(const QString &socketPath, const QString &consoleLockPath, long group, QObject *parent)
    : QObject(parent), socketPath(socketPath), consoleLockPath(consoleLockPath), group(group)
{
}

ServiceLink::~ServiceLink()
{
    // The notifier goes before the descriptor is closed, so it never watches a number that is
    // closed or already reused.
    readable.reset();
    if (fd >= 0)
        ::close(fd);
}

void ServiceLink::tryAttach()
{
    // fd is also set while the first state line is still awaited, so a repeated call does not open
    // a second connection.
    if (fd >= 0)
        return;
    const QByteArray path = QFile::encodeName(socketPath);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminating zero, which the zeroed address already holds.
    if (path.isEmpty() || static_cast<size_t>(path.size()) >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    /* A Unix socket connects at once or not at all: no supervisor (or a
     * full backlog) is tried again at the next tick. */
    if (::connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(s);
        return;
    }
    QString why;
    if (!provePeer(s, &why)) {
        ::close(s);
        if (why != lastRefusal)
            TWLogMessage("", kContext, TW_LOG_INFO, 1, 0,
                         "The control socket %s is not served by this installation's supervisor (%s); the window "
                         "does not attach to it",
                         path.constData(), qPrintable(why));
        lastRefusal = why;
        return;
    }
    lastRefusal.clear();
    static const char watch[] = "watch\n";
    // A short write counts as failure, since half a command is of no use to the peer. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a SIGPIPE that would end the console.
    if (::send(s, watch, sizeof watch - 1, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof watch - 1)) {
        ::close(s);
        return;
    }
    // From here the link owns the descriptor; the failures above close s themselves and leave fd
    // at -1.
    fd = s;
    readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(readable.get(), &QSocketNotifier::activated, this, &ServiceLink::readAvailable);
}

bool ServiceLink::provePeer(int s, QString *why) const
{
    uid_t uid;
    pid_t pid;
    if (TWPlatformSocketPeer(s, &uid, &pid) != 0) {
        *why = QStringLiteral("its peer cannot be told: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // Root passes without a group lookup; with a negative group nobody else does.
    if (!(uid == 0 || (group >= 0 && TWIsGroupMember(uid, static_cast<gid_t>(group))))) {
        *why = QStringLiteral("its peer, uid %1, is outside the installation's group").arg(uid);
        return false;
    }
    const long holder = TWPlatformFlockHolder(QFile::encodeName(consoleLockPath).constData());
    if (holder != static_cast<long>(pid)) {
        *why = holder < 0 ? QStringLiteral("no process holds the console lock")
                          : QStringLiteral("its peer, pid %1, does not hold the console lock").arg(pid);
        return false;
    }
    return true;
}

void ServiceLink::detach()
{
    if (fd < 0)
        return;
    // The empty reason keeps detached() from being emitted, but a command still waiting is
    // answered as failed.
    drop(QString());
}

bool ServiceLink::send(ControlCommand command)
{
    if (!attachedNow || pendingCommand)
        return false;
    const QByteArray line = QByteArray(controlCommandWord(command)) + '\n';
    if (::send(fd, line.constData(), static_cast<size_t>(line.size()), MSG_DONTWAIT | MSG_NOSIGNAL) != line.size()) {
        // A partly written line would run into the next command, so the link is given up.
        // pendingCommand is still false here, so the caller learns of the failure from the return
        // value and not from commandAnswered() too.
        drop(tr("The connection to the system service was lost"));
        return false;
    }
    pendingCommand = true;
    lastCommand = command;
    return true;
}

// One wake reads at most 16 * 4096 = 65536 bytes; the notifier fires again for what is left.
void ServiceLink::readAvailable()
{
    /* Bounded per wake: a flooding peer cannot hold the window. */
    for (int round = 0; round < 16 && fd >= 0; ++round) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drop(tr("The system service has ended"));
            return;
        }
        if (n < 0)
            return;
        in.append(buf, n);
        qsizetype start = 0;
        // handleLine() may drop the link, hence the check of fd before each line. With "ab\ncd"
        // buffered, "ab" is handled, start becomes 3 and "cd" stays for the next read.
        for (qsizetype lf; fd >= 0 && (lf = in.indexOf('\n', start)) >= 0; start = lf + 1)
            handleLine(in.mid(start, lf - start));
        if (fd < 0)
            return;
        in.remove(0, start);
        // Only an unfinished line is left at this point, so many short lines arriving together do
        // not count against the limit.
        if (in.size() > kMaxLine) {
            drop(tr("The system service sent a line too long"));
            return;
        }
    }
}

void ServiceLink::handleLine(const QByteArray &line)
{
    if (line.startsWith("state ")) {
        ServiceStatus status;
        if (!parseServiceState(line.mid(6), &status)) {
            drop(tr("The system service sent a state it cannot have"));
            return;
        }
        // Stored before the signals, so that their slots read the new state through status(). On
        // the first line attached() precedes statusChanged().
        current = status;
        if (!attachedNow) {
            attachedNow = true;
            emit attached();
        }
        emit statusChanged();
        return;
    }
    if (!attachedNow)
        return;   /* nothing counts before the first state */
    if (line.startsWith("event error ")) {
        emit serverError(QString::fromUtf8(line.mid(12)));
        return;
    }
    for (ControlOutcome outcome : {ControlOutcome::Done, ControlOutcome::Failed, ControlOutcome::NotRunning}) {
        const QByteArray word = controlOutcomeWord(outcome);
        // The word must be the whole line or be followed by a space, so a longer word that merely
        // begins alike does not match.
        if (pendingCommand && (line == word || line.startsWith(word + ' '))) {
            // Cleared before the signal, so a slot may send the next command at once.
            pendingCommand = false;
            emit commandAnswered(lastCommand, outcome == ControlOutcome::Done,
                                 QString::fromUtf8(line.mid(word.size() + 1)));
            return;
        }
    }
    /* Other events (started, crashed, exited) arrive with their state. */
}

void ServiceLink::drop(const QString &why)
{
    // Both flags are saved because everything is reset before a signal goes out: a slot already
    // sees the link down. A connection lost before its first state line ends without detached().
    const bool wasAttached = attachedNow;
    const bool wasPending = pendingCommand;
    readable.reset();
    ::close(fd);
    fd = -1;
    in.clear();
    attachedNow = false;
    pendingCommand = false;
    current = ServiceStatus();
    if (wasPending)
        emit commandAnswered(lastCommand, false, why);
    if (wasAttached && !why.isEmpty())
        emit detached(why);
}
