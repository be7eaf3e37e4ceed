/*
 * supervisor.h - the server's supervisor without a display: the console's
 * ServerController, driven by the [service] keys of etc/tw.conf instead of
 * the window's options, and the control socket in front of it.
 *
 * The socket's commands are answered once they are carried out: a start
 * when the server reports that it runs (or fails to launch), a stop when
 * it has exited, a restart when the new server runs.
 */
#ifndef SUPERVISOR_H
#define SUPERVISOR_H

#include "controlsocket.h"
#include "servercontroller.h"

#include <QObject>
#include <QTimer>

#include <vector>

class Supervisor : public QObject {
    Q_OBJECT

public:
    explicit Supervisor(ServerGlobals *globals, QObject *parent = nullptr);

    /* Takes the locks as a console does and listens on the socket. false
     * when another console or supervisor holds the installation's server. */
    bool begin();
    /* The end a termination signal asks for: the server stopped as Quit's
     * "Yes" does (close request, quit event, the wait, then the kill). */
    void end();

private:
    struct Pending {
        uint64_t request;
        ControlCommand command;
    };

    void onCommand(uint64_t request, ControlCommand command, const QString &user);
    void settle(bool started, bool launchFailed);
    void publish();

    ServerGlobals *globals;
    ServerController controller;
    ControlSocket socket;
    QTimer stateTimer;
    std::vector<Pending> pending;
    QString statusText;   /* the status bar's text, as the console would show it */
    QString speedText;
};

#endif
