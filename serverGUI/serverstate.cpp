/*
 * serverstate.cpp - the transition table of the controller.
 *
 * "Running" below means the server process runs; the controller checks
 * that before it raises the event.
 *
 *   before                               event              after
 *   -----------------------------------  -----------------  --------------
 *   Stopped                              LockHeldElsewhere  ForeignServer
 *   Stopped, Started, Restarting         Launch             Started
 *   any but ForeignServer, running       StopAsked          Stopping
 *   any                                  RestartAsked       Restarting
 *   any                                  ErrorReported      Stopping
 *   Started (a crash)                    Exited             Started
 *   Stopping                             Exited             Stopped
 *   Restarting (then a Launch)           Exited             Restarting
 *   Stopped, ForeignServer               Exited             unchanged
 *
 * ForeignServer is left by RestartAsked (the slot does not check for it;
 * its menu action is disabled instead) and by ErrorReported.
 */
#include "serverstate.h"


namespace {

struct Transition {
    ServerState from;
    ServerEvent event;
    ServerState to;
};

constexpr Transition kTransitions[] = {
    {Stopped, ServerEvent::LockHeldElsewhere, ForeignServer},

    {Stopped, ServerEvent::Launch, Started},
    {Started, ServerEvent::Launch, Started},
    {Restarting, ServerEvent::Launch, Started},

    {Started, ServerEvent::StopAsked, Stopping},
    {Stopping, ServerEvent::StopAsked, Stopping},
    {Restarting, ServerEvent::StopAsked, Stopping},
    {Stopped, ServerEvent::StopAsked, Stopping},

    {Started, ServerEvent::RestartAsked, Restarting},
    {Stopping, ServerEvent::RestartAsked, Restarting},
    {Restarting, ServerEvent::RestartAsked, Restarting},
    {Stopped, ServerEvent::RestartAsked, Restarting},
    {ForeignServer, ServerEvent::RestartAsked, Restarting},

    {Started, ServerEvent::ErrorReported, Stopping},
    {Stopping, ServerEvent::ErrorReported, Stopping},
    {Restarting, ServerEvent::ErrorReported, Stopping},
    {Stopped, ServerEvent::ErrorReported, Stopping},
    {ForeignServer, ServerEvent::ErrorReported, Stopping},

    {Started, ServerEvent::Exited, Started},
    {Stopping, ServerEvent::Exited, Stopped},
    {Restarting, ServerEvent::Exited, Restarting},
    {Stopped, ServerEvent::Exited, Stopped},
    {ForeignServer, ServerEvent::Exited, ForeignServer},
};

} // namespace

bool nextServerState(ServerState from, ServerEvent event, ServerState *to)
{
    for (const Transition &t : kTransitions)
        if (t.from == from && t.event == event) {
            *to = t.to;
            return true;
        }
    return false;
}

const char *serverEventName(ServerEvent event)
{
    switch (event) {
    case ServerEvent::LockHeldElsewhere: return "lock held elsewhere";
    case ServerEvent::Launch: return "launch";
    case ServerEvent::StopAsked: return "stop asked";
    case ServerEvent::RestartAsked: return "restart asked";
    case ServerEvent::ErrorReported: return "error reported";
    case ServerEvent::Exited: return "exited";
    }
    return "unknown";
}
