/*
 * quit_event_server.cpp - a stand-in image server that stops on the named
 * quit event alone, as a server may: it ignores the close request
 * (SIGTERM), clears the event at its start as the simulator does, reports
 * its initialisation complete, and exits 0 within about 10 ms of the event
 * being set, saying so on standard error. Exit 3: no quit event.
 */
#include "RAdev.h"
#include "twplatform.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

int main()
{
    std::signal(SIGTERM, SIG_IGN);
    char why[TW_TEXT_MAX];
    TWQuitEvent *quit = TWPlatformOpenQuitEvent("Global\\KXSERVER_QUIT_EVENT", TWInstallationGroup(), why, sizeof why);
    if (!quit) {
        std::fprintf(stderr, "quit event server: no quit event: %s\n", why);
        return 3;
    }
    TWPlatformResetQuitEvent(quit);
    std::printf("<progress = -1>\n");
    std::fflush(stdout);
    while (TWPlatformIsQuitEventSet(quit) != 1)
        usleep(10000);
    std::fprintf(stderr, "quit event server: stopped on the quit event\n");
    TWPlatformCloseQuitEvent(quit);
    return 0;
}
