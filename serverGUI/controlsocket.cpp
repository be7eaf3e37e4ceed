/*
 * controlsocket.cpp - the control socket's connections and its line
 * protocol.
 *
 * The socket is made under a temporary name, given its mode and group, and
 * only then listens and takes its real name: nobody can connect while its
 * mode is still the umask's. lock/ is sticky, so nobody else can remove or
 * replace it afterwards.
 *
 * A peer outside the group costs one accept, one SO_PEERCRED and one group
 * lookup, then the connection goes. Refusals and disconnections are logged
 * one by one up to limits.logPerWindow a window (a minute) and summed per user after
 * that, so that 10,000 connections give a few lines, not 10,000. Every
 * command a member gives is logged with its user.
 */
#include "controlsocket.h"
#include "twplatform.h"

#include "RAdev.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

const char kContext[] = "Control socket";
constexpr int kReadChunk = 4096;
// Bounds what one peer can have read in one call, 4 * 4096 = 16384 bytes, so that a busy sender
// cannot hold the event loop while others wait.
constexpr int kReadPerWake = 4 * kReadChunk;
constexpr int kSweepMs = 1000;
constexpr int kAcceptPauseMs = 100;   /* out of descriptors: let others close theirs */
constexpr size_t kRefusalUsersKept = 32;

// Steady clock, so a change of the system time neither ends idle connections early nor stretches a
// log window.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Falls back to the number when the user has no entry or the entry does not fit the buffer, so the
// caller always has something to log.
std::string nameOf(uid_t uid)
{
    char buf[4096];
    struct passwd pw, *found = nullptr;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

// The format always receives two strings; one with a single %s ignores the second, which is why b
// may be left out.
void logLine(const char *format, const std::string &a, const std::string &b = std::string())
{
    /* The file only: a peer's doings are no box for the operator. */
    TWLogMessage("", kContext, TW_LOG_INFO, 1, 0, format, a.c_str(), b.c_str());
}

/* A peer as the log names it. */
std::string peerText(const std::string &user, uid_t uid, pid_t pid)
{
    return user + " (uid " + std::to_string(uid) + ", pid " + std::to_string(pid) + ")";
}

/* Fire and forget: a refused peer gets one line if its buffer takes it. */
void sendNow(int fd, const QByteArray &data)
{
    (void)!send(fd, data.constData(), static_cast<size_t>(data.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Accepts printable ASCII only, so a tab or another control character is refused. Bytes from 0x80
// up fail whether char is signed (negative, below 0x20) or unsigned (above 0x7e). An empty line
// passes.
bool isText(const QByteArray &line)
{
    for (char c : line)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

} // namespace

// One accepted connection, owned by the clients map and looked up by id. Code that may have
// dropped it must call find(id) again instead of keeping a pointer or reference. The writable
// notifier is enabled only while out holds bytes the kernel did not take.
struct ControlSocket::Client {
    int fd = -1;
    uint64_t id = 0;
    uid_t uid = 0;
    pid_t pid = 0;
    std::string user;
    QByteArray in, out;
    std::unique_ptr<QSocketNotifier> readable, writable;
    // Set by the watch request and never cleared; it also exempts the connection from the idle
    // limit.
    bool watching = false;
    uint64_t pending = 0;   /* the command awaiting the owner's reply */
    // Counts over the whole connection; a good request does not reset it.
    int errors = 0;
    int64_t lastRequestMs = 0;
};

/* What is logged one by one, and what is only counted. */
struct ControlSocket::Refusals {
    int64_t windowStartMs = 0;
    int logged = 0;
    long long suppressed = 0;
    std::map<std::string, long long> byUser;

    /* true: log this one. */
    bool admit(int perWindow, const std::string &user)
    {
        // Refused and ended connections share this one allowance. With perWindow 5, the first five
        // events of a window are logged and the sixth is only counted, whoever caused them.
        if (logged < perWindow) {
            ++logged;
            return true;
        }
        // The total is kept apart from the per-user counts. The map holds 32 names; a further new
        // user is counted under "others", so the summary line stays bounded however many users
        // connect.
        ++suppressed;
        auto it = byUser.find(user);
        if (it != byUser.end())
            ++it->second;
        else
            ++byUser[byUser.size() < kRefusalUsersKept ? user : std::string("others")];
        return false;
    }

    /* At the end of each window: the sum of what was not logged. */
    void roll(int64_t now, int windowMs)
    {
        // Called from the one-second sweep, so a window ends at the first sweep after its length
        // has passed, not at the exact millisecond.
        if (now - windowStartMs < windowMs)
            return;
        if (suppressed > 0) {
            std::string who;
            // Builds a list such as "uid 1001 5, uid 1002 2" for a suppressed total of 7.
            for (const auto &[user, n] : byUser)
                who += (who.empty() ? "" : ", ") + user + " " + std::to_string(n);
            logLine("%s more connections refused or ended since the last such line (%s)",
                    std::to_string(suppressed), who);
        }
        windowStartMs = now;
        logged = 0;
        suppressed = 0;
        byUser.clear();
    }
};

ControlSocket::ControlSocket(QObject *parent) : ControlSocket(Limits(), parent) {}

ControlSocket::ControlSocket(const Limits &limits, QObject *parent)
    : QObject(parent), limits(limits), refusals(std::make_unique<Refusals>())
{
    refusals->windowStartMs = nowMs();
    sweepTimer.setInterval(kSweepMs);
    connect(&sweepTimer, &QTimer::timeout, this, &ControlSocket::sweep);
}

ControlSocket::~ControlSocket() { close(); }

// Returns true once the socket listens under its real name. On failure it returns false with the
// reason in why, which must not be null, and listenFd stays -1. A socket opened by an earlier call
// is closed first.
bool ControlSocket::listen(const QString &path, long installationGroup, QString *why)
{
    close();
    const QByteArray name = path.toLocal8Bit();
    const QByteArray temporary = name + ".tmp." + QByteArray::number(getpid());
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The temporary name is the longer of the two, so testing it covers both. The >= leaves room
    // for the terminating zero, which the zeroed address supplies.
    if (temporary.size() >= static_cast<qsizetype>(sizeof address.sun_path)) {
        *why = QStringLiteral("%1: the path is too long for a socket").arg(path);
        return false;
    }
    std::memcpy(address.sun_path, temporary.constData(), static_cast<size_t>(temporary.size()));

    // Takes the text of errno before close and unlink, either of which could overwrite it.
    auto fail = [&](const char *step, int fd) {
        *why = QStringLiteral("%1: %2: %3").arg(path, QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        unlink(temporary.constData());
        return false;
    };
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket", -1);
    unlink(temporary.constData());   /* a stale one of this pid's */
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return fail("bind", fd);
    // An id of -1 tells chown to leave the owner or group as it is, so without an installation
    // group the file keeps the group it was created with.
    const gid_t gid = installationGroup >= 0 ? static_cast<gid_t>(installationGroup) : static_cast<gid_t>(-1);
    struct stat st;
    if (chmod(temporary.constData(), 0660) != 0 || chown(temporary.constData(), static_cast<uid_t>(-1), gid) != 0)
        return fail("mode", fd);
    if (::listen(fd, SOMAXCONN) != 0)
        return fail("listen", fd);
    // Rename replaces an old socket file in one step, and because listen came first, a client that
    // finds the real name can connect at once.
    if (rename(temporary.constData(), name.constData()) != 0)
        return fail("rename", fd);
    // The device and inode identify the file made here; close() compares them before it removes
    // anything under this name.
    if (lstat(name.constData(), &st) != 0)
        return fail("stat", fd);

    listenFd = fd;
    socketPath = name.toStdString();
    socketDev = st.st_dev;
    socketIno = st.st_ino;
    group = installationGroup;
    acceptNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(acceptNotifier.get(), &QSocketNotifier::activated, this, &ControlSocket::acceptPending);
    sweepTimer.start();
    return true;
}

void ControlSocket::close()
{
    // drop() erases the entry, so the loop takes the first one each time instead of advancing an
    // iterator.
    while (!clients.empty())
        drop(clients.begin()->first, nullptr, false);
    sweepTimer.stop();
    acceptNotifier.reset();   /* close() is never called from its signal */
    if (listenFd >= 0) {
        struct stat st;
        /* Only the file made here: a successor may have replaced it. */
        if (lstat(socketPath.c_str(), &st) == 0 && st.st_dev == socketDev && st.st_ino == socketIno)
            unlink(socketPath.c_str());
        ::close(listenFd);
        listenFd = -1;
    }
}

ControlSocket::Client *ControlSocket::find(uint64_t id)
{
    auto it = clients.find(id);
    return it == clients.end() ? nullptr : it->second.get();
}

// Sums the request bytes not yet handled and the answer bytes not yet sent, over all connections.
qint64 ControlSocket::bufferedBytes() const
{
    qint64 n = 0;
    for (const auto &[id, c] : clients)
        n += c->in.size() + c->out.size();
    return n;
}

/* ---- connections ---------------------------------------------------- */

void ControlSocket::acceptPending()
{
    // The limit returns control to the event loop during a flood; connections still queued make
    // the notifier fire again.
    for (int i = 0; i < limits.acceptPerWake && listenFd >= 0; ++i) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                /* The connection stays queued and would wake us at once. */
                acceptNotifier->setEnabled(false);
                // close() may have destroyed the notifier during the pause, hence the test inside.
                // With this as context, the call is dropped if the object itself is gone.
                QTimer::singleShot(kAcceptPauseMs, this, [this] {
                    if (acceptNotifier)
                        acceptNotifier->setEnabled(true);
                });
            }
            return;
        }
        struct {
            uid_t uid;
            pid_t pid;
        } peer;
        if (TWPlatformSocketPeer(fd, &peer.uid, &peer.pid) != 0) {
            refuse(fd, static_cast<uid_t>(-1), 0, "its user cannot be told", "error not permitted\n");
            continue;
        }
        // Root and the console's own user are admitted without a group lookup. With group at -1
        // they are the only ones admitted.
        const bool member = peer.uid == 0 || peer.uid == geteuid() ||
                            (group >= 0 && TWIsGroupMember(peer.uid, static_cast<gid_t>(group)));
        if (!member) {
            refuse(fd, peer.uid, peer.pid, "not a member of the installation's group", "error not permitted\n");
            continue;
        }
        // Tested after membership, so an outsider is told "not permitted" even when the table is
        // full.
        if (static_cast<int>(clients.size()) >= limits.maxClients) {
            refuse(fd, peer.uid, peer.pid, "too many connections", "error busy\n");
            continue;
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->id = nextId++;
        client->uid = peer.uid;
        client->pid = peer.pid;
        client->user = nameOf(peer.uid);
        client->lastRequestMs = nowMs();
        const uint64_t id = client->id;
        client->readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        // The handlers capture the id, not the pointer: a client that has gone meanwhile is then
        // simply not found.
        connect(client->readable.get(), &QSocketNotifier::activated, this, [this, id] { readFrom(id); });
        client->writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        // An idle socket is nearly always writable, so leaving this enabled would wake the loop
        // constantly; writeTo() turns it on when bytes are left over.
        client->writable->setEnabled(false);
        connect(client->writable.get(), &QSocketNotifier::activated, this, [this, id] { writeTo(id); });
        clients.emplace(id, std::move(client));
    }
}

void ControlSocket::refuse(int fd, uid_t uid, pid_t pid, const char *why, const char *answer)
{
    const std::string user = nameOf(uid);
    if (refusals->admit(limits.logPerWindow, user))
        logLine("refused a connection of %s: %s", peerText(user, uid, pid), why);
    sendNow(fd, answer);
    ::close(fd);
}

// Ends a connection and frees its Client, so references to it are invalid afterwards. An unknown
// id is ignored, which lets callers drop one that queue() may already have dropped. A null why
// logs nothing. With later set, the notifiers are left to deleteLater, since one of them may be
// emitting the signal being handled; they are disabled before the descriptor closes, as its number
// can be reused by the next accept.
void ControlSocket::drop(uint64_t id, const char *why, bool later)
{
    auto it = clients.find(id);
    if (it == clients.end())
        return;
    Client &c = *it->second;
    if (why && refusals->admit(limits.logPerWindow, c.user))
        logLine("ended the connection of %s: %s", peerText(c.user, c.uid, c.pid), why);
    /* The notifiers may be the ones whose signal runs now. */
    for (auto *n : {&c.readable, &c.writable}) {
        (*n)->setEnabled(false);
        if (later)
            n->release()->deleteLater();
        else
            n->reset();
    }
    ::close(c.fd);
    clients.erase(it);
}

/* Idle connections go; the window's refusals are summed. */
void ControlSocket::sweep()
{
    const int64_t now = nowMs();
    refusals->roll(now, limits.logWindowMs);
    // Ids are collected first because drop() erases from the map being walked. Watchers and peers
    // awaiting a reply are spared, as their silence is expected.
    std::vector<uint64_t> idle;
    for (const auto &[id, c] : clients)
        if (!c->watching && !c->pending && now - c->lastRequestMs > limits.idleMs)
            idle.push_back(id);
    for (uint64_t id : idle)
        drop(id, "idle");
}

/* ---- reading and writing -------------------------------------------- */

void ControlSocket::readFrom(uint64_t id)
{
    for (int taken = 0; taken < kReadPerWake;) {
        // Looked up on each pass, since handling the previous line may have dropped the client or
        // left a command pending, which stops further reading.
        Client *c = find(id);
        if (!c || c->pending)
            return;
        /* Whole lines first: what one read brought may hold several. */
        const qsizetype lf = c->in.indexOf('\n');
        if (lf >= 0) {
            QByteArray line = c->in.left(lf);
            c->in.remove(0, lf + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            handleLine(*c, line);
            continue;
        }
        // No line end within maxLine bytes means the request can never fit.
        if (c->in.size() >= limits.maxLine) {
            queue(*c, "error line too long\n");
            drop(id, "a request longer than the limit");
            return;
        }
        char buf[kReadChunk];
        // At least 1 after the test above, so a recv result of 0 means the peer closed, and the
        // buffer never grows past maxLine.
        const size_t room = static_cast<size_t>(limits.maxLine - c->in.size());
        const ssize_t n = recv(c->fd, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drop(id, nullptr);   /* gone: no news */
            return;
        }
        if (n < 0)
            return;
        c->in.append(buf, n);
        taken += static_cast<int>(n);
    }
}

// Sends what the kernel takes now. If it takes 60 of 100 bytes, the other 40 stay in out and the
// notifier is enabled to send them later; once out is empty it is disabled again.
void ControlSocket::writeTo(uint64_t id)
{
    Client *c = find(id);
    if (!c)
        return;
    while (!c->out.isEmpty()) {
        const ssize_t n = send(c->fd, c->out.constData(), static_cast<size_t>(c->out.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                break;
            drop(id, nullptr);
            return;
        }
        c->out.remove(0, n);
    }
    c->writable->setEnabled(!c->out.isEmpty());
}

// May drop the client, at once for exceeding maxPending or through a failed send, so callers must
// not touch the reference afterwards without a new find().
void ControlSocket::queue(Client &client, const QByteArray &line)
{
    if (client.out.size() + line.size() > limits.maxPending) {
        drop(client.id, "it does not read what it is sent");
        return;
    }
    // When bytes are already waiting, the writable notifier is on and will send the new line after
    // them, in order.
    const bool idle = client.out.isEmpty();
    client.out += line;
    if (idle)
        writeTo(client.id);   /* may drop it */
}

/* ---- the protocol --------------------------------------------------- */

void ControlSocket::handleLine(Client &client, const QByteArray &line)
{
    const uint64_t id = client.id;
    client.lastRequestMs = nowMs();
    if (!isText(line)) {
        badRequest(client, "error not text\n");
        return;
    }
    const QByteArray word = line.trimmed();
    if (word == "state") {
        queue(client, "state " + stateLine + "\n");
        return;
    }
    if (word == "watch") {
        if (!client.watching)
            logLine("%s watches the state", peerText(client.user, client.uid, client.pid));
        // Set before queue(), after which the client may no longer exist.
        client.watching = true;
        queue(client, "state " + stateLine + "\n");
        return;
    }
    if (word == "quit") {
        drop(id, nullptr);
        return;
    }
    bool known = false;
    // Only a starting value; it is not used unless a word matches.
    ControlCommand command = ControlCommand::Start;
    for (ControlCommand c : {ControlCommand::Start, ControlCommand::Stop, ControlCommand::Restart})
        if (word == controlCommandWord(c)) {
            command = c;
            known = true;
        }
    if (!known) {
        badRequest(client, "error unknown request\n");
        return;
    }
    logLine("%s by %s", word.toStdString(), peerText(client.user, client.uid, client.pid));
    /* One at a time: nothing more is read from this peer until it is
     * answered. */
    client.pending = nextRequest++;
    // Both the pending number and this are set before the signal, because a receiver may call
    // reply() from within it, and reply() finds the client by that number and turns reading on
    // again.
    client.readable->setEnabled(false);
    emit commandReceived(client.pending, command, QString::fromStdString(client.user));
}

void ControlSocket::badRequest(Client &client, const char *what)
{
    const uint64_t id = client.id;
    queue(client, what);
    // queue() may have dropped the client, so it is looked up again before its error count is
    // touched.
    Client *c = find(id);
    if (c && ++c->errors >= limits.maxErrors)
        drop(id, "too many bad requests");
}

// Answers the command that commandReceived announced under this number. If its peer has gone
// meanwhile, no client matches and the reply is discarded.
void ControlSocket::reply(uint64_t request, ControlOutcome outcome, const QByteArray &text)
{
    for (auto &[id, c] : clients) {
        if (c->pending != request)
            continue;
        c->pending = 0;
        c->lastRequestMs = nowMs();
        QByteArray line = controlOutcomeWord(outcome);
        if (!text.isEmpty())
            line += ' ' + text;
        // Copied because id refers into the map entry, which queue() may erase; the loop returns
        // afterwards for the same reason.
        const uint64_t mine = id;
        queue(*c, line + "\n");
        /* What the peer sent meanwhile. */
        if (Client *still = find(mine)) {
            still->readable->setEnabled(true);
            // Lines already in the buffer raise no socket event, so reading is started by hand. It
            // is queued because reply() may be running inside readFrom() by way of the signal.
            QMetaObject::invokeMethod(this, [this, mine] { readFrom(mine); }, Qt::QueuedConnection);
        }
        return;
    }
}

// Watchers hear only of changes; an identical state sends nothing. The stored text also answers
// later state and watch requests.
void ControlSocket::setState(const QByteArray &fields)
{
    if (fields == stateLine)
        return;
    stateLine = fields;
    toWatchers("state " + stateLine + "\n");
}

void ControlSocket::sendEvent(const QByteArray &text) { toWatchers("event " + text + "\n"); }

void ControlSocket::toWatchers(const QByteArray &line)
{
    // Collected first, since queue() can drop a slow watcher and so change the map during the
    // walk.
    std::vector<uint64_t> watchers;
    for (const auto &[id, c] : clients)
        if (c->watching)
            watchers.push_back(id);
    for (uint64_t id : watchers)
        if (Client *c = find(id))
            queue(*c, line);
}
