/*
 * log_capture.h - collects what the server library logs while a test runs,
 * through an ordinary log client registered for the object's lifetime.
 */
#ifndef LOG_CAPTURE_H
#define LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

class LogCapture {
public:
    /* Keeps only the messages of that source, and of that context, where
     * one is given. */
    explicit LogCapture(const char *source = nullptr, const char *context = nullptr);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    /* The texts, in order. */
    std::vector<std::string> messages();
    /* "context: text", in order. */
    std::vector<std::string> lines();
    /* The texts, one per line. */
    std::string all();
    /* The texts collected since the last take() or clear(), which are then
     * forgotten. */
    std::vector<std::string> take();
    void clear() { take(); }

private:
    static int collect(void *self, const char *source, const char *context, const char *text);

    std::string source_;
    std::string context_;
    int id_;
    std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<std::string> lines_;
};

#endif
