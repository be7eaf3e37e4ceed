/*
 * controlsocket.h - the supervisor's control socket: a Unix stream socket
 * in lock/ through which root and the members of the installation's group
 * (nobody else) read the server's state, follow its changes and ask for a
 * start, a stop or a restart. QtCore only.
 *
 * The socket file is 0660, the caller's and the installation's group; every
 * connection's peer is checked as well (SO_PEERCRED against the group's
 * members), since a mode can be loosened. The protocol is one line of
 * printable ASCII per request and per answer (docs/operations.md, "The
 * control socket").
 *
 * Everything runs on the owner's thread, driven by its event loop, and
 * never blocks it: descriptors are non-blocking, each wake handles a
 * bounded number of connections and bytes, and every buffer has a bound.
 * A peer that breaks a bound (a long line, garbage, a reader that does not
 * read, an idle connection) is disconnected, never waited for. Answers to
 * start/stop/restart come from the owner, later, through reply().
 */
#ifndef CONTROLSOCKET_H
#define CONTROLSOCKET_H

#include "controlprotocol.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>


class ControlSocket : public QObject {
    Q_OBJECT

public:
    struct Limits {
        int maxClients = 64;         /* connections served at once */
        int maxLine = 256;           /* bytes of a request, its LF included */
        int maxErrors = 4;           /* bad requests before the connection goes */
        int idleMs = 10000;          /* without a request (watchers excepted) */
        int maxPending = 64 * 1024;  /* unsent bytes to one peer */
        int acceptPerWake = 64;      /* connections taken per wake */
        int logPerWindow = 20;       /* refusals logged one by one; the rest summed */
        int logWindowMs = 60000;     /* ... at the end of each such window */
    };

    explicit ControlSocket(QObject *parent = nullptr);
    explicit ControlSocket(const Limits &limits, QObject *parent = nullptr);
    ~ControlSocket() override;

    /* Makes the socket at path (relative to the current directory, at
     * most 107 bytes), replacing a stale one, for root, this process's
     * user and the members of group (-1: nobody else). false with *why on
     * failure. */
    bool listen(const QString &path, long group, QString *why);
    /* Disconnects everyone and removes the socket file (if it is still
     * the one listen() made). */
    void close();
    bool listening() const { return listenFd >= 0; }

    /* The current state, as space-separated key=value words; answered to
     * "state" and sent to the watchers when it changes. */
    void setState(const QByteArray &fields);
    /* One event for the watchers ("event " + text). */
    void sendEvent(const QByteArray &text);
    /* The answer to the command of commandReceived(request, ...); one of
     * a peer that has gone is dropped. */
    void reply(uint64_t request, ControlOutcome outcome, const QByteArray &text);

    /* Connections being served, and bytes held for them. */
    int clientCount() const { return static_cast<int>(clients.size()); }
    qint64 bufferedBytes() const;

signals:
    /* A member asked for a command; answer it with reply(request, ...).
     * user is the peer's user name (for the owner's own log). */
    void commandReceived(uint64_t request, ControlCommand command, const QString &user);

private:
    struct Client;
    struct Refusals;

    void acceptPending();
    void readFrom(uint64_t id);
    void writeTo(uint64_t id);
    void handleLine(Client &client, const QByteArray &line);
    void badRequest(Client &client, const char *what);
    void queue(Client &client, const QByteArray &line);
    /* later: its notifiers may be running (deleted by the loop). */
    void drop(uint64_t id, const char *why, bool later = true);
    void toWatchers(const QByteArray &line);
    void sweep();
    void refuse(int fd, uid_t uid, pid_t pid, const char *why, const char *answer);
    Client *find(uint64_t id);

    Limits limits;
    int listenFd = -1;
    std::string socketPath;
    dev_t socketDev = 0;
    ino_t socketIno = 0;
    long group = -1;
    std::unique_ptr<class QSocketNotifier> acceptNotifier;
    QTimer sweepTimer;
    QByteArray stateLine;
    uint64_t nextId = 1;
    uint64_t nextRequest = 1;
    std::map<uint64_t, std::unique_ptr<Client>> clients;
    std::unique_ptr<Refusals> refusals;
};

#endif
