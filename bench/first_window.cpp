/*
 * first_window - how long a program takes to map its first window.
 *
 * Usage: first_window TITLE PROGRAM [ARGUMENT...]
 *
 * Watches the X display ($DISPLAY) for top-level windows being mapped,
 * then starts PROGRAM and waits for a mapped window whose title is TITLE.
 * The display reports the map itself, so the figure carries no polling
 * delay and nothing runs beside the program while it starts. The display
 * must have no window manager (a bare Xvfb), so that top-level windows
 * are children of the root window.
 *
 * Prints "MILLISECONDS RSS_KB PID": the time from just before the fork to
 * the map, the program's VmRSS at that moment, and its process id. The
 * program's standard output and error go to /dev/null, and it is left
 * running for the caller to end. Exit code 1 if the
 * program ends (or 20 s pass) before showing the window, 2 on bad use.
 */
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

/* The window's title: _NET_WM_NAME (UTF-8) if set, else WM_NAME. */
std::string windowTitle(xcb_connection_t *c, xcb_window_t w, xcb_atom_t netWmName, xcb_atom_t utf8)
{
    for (auto [property, type] : {std::pair{netWmName, utf8}, std::pair<xcb_atom_t, xcb_atom_t>{XCB_ATOM_WM_NAME, XCB_ATOM_STRING}}) {
        Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 1024), nullptr), &std::free);
        if (r && xcb_get_property_value_length(r.get()) > 0)
            return std::string(static_cast<const char *>(xcb_get_property_value(r.get())),
                               size_t(xcb_get_property_value_length(r.get())));
    }
    return {};
}

xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr), &std::free);
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

long residentKb(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    fclose(f);
    return kb;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: first_window TITLE PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const std::string title = argv[1];
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "first_window: cannot open the display\n");
        return 2;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t netWmName = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING");
    xcb_flush(c);

    const Clock::time_point start = Clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        perror("first_window: fork");
        return 2;
    }
    if (pid == 0) {
        close(xcb_get_file_descriptor(c));
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        execvp(argv[2], argv + 2);
        _exit(127);
    }

    const Clock::time_point deadline = start + std::chrono::seconds(20);
    struct pollfd display = {xcb_get_file_descriptor(c), POLLIN, 0};
    for (;;) {
        while (xcb_generic_event_t *e = xcb_poll_for_event(c)) {
            const bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
            const xcb_window_t w = mapped ? reinterpret_cast<xcb_map_notify_event_t *>(e)->window : 0;
            const Clock::time_point at = Clock::now();
            std::free(e);
            if (mapped && windowTitle(c, w, netWmName, utf8) == title) {
                long rss = residentKb(pid);
                printf("%.1f %ld %d\n", std::chrono::duration<double, std::milli>(at - start).count(), rss,
                       int(pid));
                return 0;
            }
        }
        if (xcb_connection_has_error(c)) {
            fprintf(stderr, "first_window: the display went away\n");
            break;
        }
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            fprintf(stderr, "first_window: %s ended (%s %d) before showing \"%s\"\n", argv[2],
                    WIFEXITED(status) ? "exit code" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status),
                    title.c_str());
            return 1;
        }
        if (Clock::now() > deadline) {
            fprintf(stderr, "first_window: no window \"%s\" after 20 s\n", title.c_str());
            break;
        }
        poll(&display, 1, 10);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 1;
}
