/*
 * servicelink.h - a console's link to the installation's supervisor
 * without a display (serverd), over its control socket: the server's state
 * as the supervisor reports it, its events, and start, stop and restart
 * sent to it. QtCore only.
 *
 * A console that finds the server held elsewhere attaches only to a proven
 * supervisor: the socket's peer (SO_PEERCRED) must be root or a member of
 * the installation's group, and must be the very process that holds the
 * installation's console lock. Anything else keeps the console's foreign
 * look. Nothing here blocks: the descriptor is non-blocking, and every
 * line the peer sends is bounded.
 */
#ifndef SERVICELINK_H
#define SERVICELINK_H

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

#include "controlprotocol.h"
#include "serverstate.h"

/* One "state" line of the supervisor, decoded. */
struct ServiceStatus {
    ServerState state = Stopped;
    bool running = false;
    int64_t pid = 0;
    int progress = 0;      /* 0 (reset) .. kInitComplete */
    int64_t uptime = 0;    /* seconds, on the supervisor's boot clock */
    int port = 0;
    bool clusterNode = false;
    bool safeMode = false;
    QString speed;         /* the last speed line; empty when none */
    QString statusText;    /* the status bar's; empty when cleared */
    int64_t starts = 0;
    int64_t crashes = 0;
};

/* The fields of a state line (after "state "); false, and *status
 * untouched, when a field the window needs is missing or malformed.
 * Unknown keys are skipped, so the supervisor may add some. */
bool parseServiceState(const QByteArray &fields, ServiceStatus *status);
/* A text as one value of a state line: percent-encoded UTF-8. */
QByteArray encodeStateText(const QString &text);

class ServiceLink : public QObject {
    Q_OBJECT

public:
    /* The longest line taken from the supervisor. */
    static constexpr int kMaxLine = 8192;

    /* socketPath and consoleLockPath relative to the current directory
     * (the installation); group: the installation's (-1: root alone). */
    ServiceLink(const QString &socketPath, const QString &consoleLockPath, long group, QObject *parent = nullptr);
    ~ServiceLink() override;

    /* Connects and proves the peer, when not linked or connecting; the
     * link is up once the first state line has come (attached()). */
    void tryAttach();
    void detach();
    bool isAttached() const { return attachedNow; }
    const ServiceStatus &status() const { return current; }
    /* One command at a time: false while one is waiting for its answer. */
    bool send(ControlCommand command);

signals:
    void attached();
    void statusChanged();
    /* An error line of the server, as the supervisor passed it on. */
    void serverError(const QString &text);
    /* The answer to send(): ok, and the supervisor's words. */
    void commandAnswered(ControlCommand command, bool ok, const QString &text);
    /* The link went down after it was up; why, for the operator. */
    void detached(const QString &why);

private:
    void readAvailable();
    void handleLine(const QByteArray &line);
    void drop(const QString &why);
    /* The peer of fd is the supervisor; *why otherwise. */
    bool provePeer(int fd, QString *why) const;

    QString socketPath;
    QString consoleLockPath;
    long group;
    int fd = -1;
    std::unique_ptr<class QSocketNotifier> readable;
    QByteArray in;
    bool attachedNow = false;
    bool pendingCommand = false;
    ControlCommand lastCommand = ControlCommand::Start;
    ServiceStatus current;
    QString lastRefusal;   /* logged once until it changes */
};

#endif
