/*
 * endrequests.h - the console made to end from outside its window: by a
 * termination signal, or by the loss of its display. Either ends it as
 * Quit's "&Yes" does: the server stopped (close request and quit event,
 * up to 30 s, then killed), the settings saved, exit code 0.
 */
#ifndef ENDREQUESTS_H
#define ENDREQUESTS_H

class ServerManager;

/* From now on a termination signal ends the event loop, nested loops (a
 * modal box, the Quit question) included, once it runs; the caller then
 * destroys the window. Call before the window starts the server. */
void endEventLoopOnEndRequest();

/* From now on an exit() while window lives (Qt's display connection calls
 * it when the display is lost) ends the window without the event loop and
 * the process with exit code 0. */
void endWindowWhenExitIsCalled(ServerManager *window);

#endif
