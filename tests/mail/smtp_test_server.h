/*
 * smtp_test_server.h - runs smtp_test_server.py as a child process for the
 * mail tests and the mail benchmark, and reads what it recorded.
 */
#ifndef TW_SMTP_TEST_SERVER_H
#define TW_SMTP_TEST_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

class SmtpTestServer {
public:
    SmtpTestServer(const SmtpTestServer &) = delete;
    SmtpTestServer &operator=(const SmtpTestServer &) = delete;
    explicit SmtpTestServer(std::string dir) : dir_(std::move(dir)) {}
    ~SmtpTestServer() { stop(); }

    /* A port on 127.0.0.1 that nobody listens on right now. */
    static int freePort() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = -1;
        if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
            port = ntohs(a.sin_port);
        close(fd);
        return port;
    }

    /* Starts the server in mode ("accept", "reject", "silent") on port (0:
     * a free one), with extra arguments; true once it listens. */
    bool start(const std::string &mode, int port = 0, const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {TW_PYTHON, TW_SMTP_TEST_SERVER, "--mode", mode, "--port",
                                         std::to_string(port), "--dir", dir_};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            pid_ = -1;
            close(out[0]);
            return false;
        }
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        if (sscanf(line.c_str(), "PORT %d", &port_) != 1) {
            stop();
            return false;
        }
        return true;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    /* Messages recorded so far. */
    int count() const {
        int n = 0;
        for (auto &e : std::filesystem::directory_iterator(dir_))
            n += e.path().extension() == ".eml";
        return n;
    }

    /* Waits until at least n messages are recorded, at most timeoutMs;
     * returns how many there are. */
    int waitForMessages(int n, int timeoutMs) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int have;
        while ((have = count()) < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return have;
    }

    /* One recorded file of message n (1-based): "eml", "body", "subject",
     * "envelope", "auth"; or a file of the directory by its name. */
    std::string file(int n, const char *ext) const { return readFile(dir_ + "/" + std::to_string(n) + "." + ext); }
    std::string readFile(const std::string &path) const {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = -1;
};

#endif
