/*
 * serverstate.h - the controller's state machine as data: its states, the
 * events that move it, and the one table of allowed moves. Widget-free, so
 * that a test walks the whole table.
 */
#ifndef SERVERSTATE_H
#define SERVERSTATE_H

/* What was last asked of the server. The values are those of the status
 * file (TWControllerStateName). */
enum ServerState : int {
    Started = 0,       /* expected to keep running; an exit is a crash */
    Stopping = 1,      /* a stop was asked for; the coming exit is expected */
    Restarting = 2,    /* the coming exit is followed by a new start */
    Stopped = 3,       /* no server expected (initial) */
    ForeignServer = 4  /* another program holds the server lock, or another
                          console the console lock */
};

/* What happens to the controller. The guards that decide whether an event
 * happens at all (startServer() launches only when nothing runs, a stop
 * request needs a running server) stay with the controller. */
enum class ServerEvent {
    LockHeldElsewhere,  /* construction: the lock probe found another server */
    Launch,             /* startServer() launches */
    StopAsked,          /* the operator's stop, or the window going away, while running */
    RestartAsked,       /* appMenu_restartServer() */
    ErrorReported,      /* the server wrote an "<error = " line */
    Exited              /* the server process ended */
};

/* The state after event in state from; false when the table has no such
 * move (then *to is untouched). */
bool nextServerState(ServerState from, ServerEvent event, ServerState *to);

const char *serverEventName(ServerEvent event);

#endif
