/*
 * log_capture.h - collects what the server library logs while a test runs,
 * through an ordinary log client.
 */
#ifndef LOG_CAPTURE_H
#define LOG_CAPTURE_H

#include "RAdev.h"

#include <mutex>
#include <string>
#include <vector>

class LogCapture {
public:
    /* Keeps only the messages of that source when one is given. */
    explicit LogCapture(const char *source = nullptr) : source_(source ? source : "")
    {
        id_ = LogErrorAddClient(&LogCapture::collect, this);
    }
    ~LogCapture() { LogErrorRemoveClient(id_); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    /* The texts, in order. */
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    /* "context: text", in order. */
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    /* The texts, one per line. */
    std::string all()
    {
        std::string s;
        for (const std::string &m : messages())
            s += m + "\n";
        return s;
    }

private:
    static int collect(void *self, const char *source, const char *context, const char *text)
    {
        auto *capture = static_cast<LogCapture *>(self);
        if (!capture->source_.empty() && capture->source_ != (source ? source : ""))
            return 0;
        std::lock_guard<std::mutex> lock(capture->mutex_);
        capture->texts_.push_back(text ? text : "");
        capture->lines_.push_back(std::string(context ? context : "") + ": " + (text ? text : ""));
        return 0;
    }

    std::string source_;
    int id_;
    std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<std::string> lines_;
};

#endif
