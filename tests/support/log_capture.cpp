/*
 * Registers a callback with the server library's log and files each matching message under one
 * mutex, as bare text and as "context: text", until a test copies or drains them.
 */
#include "log_capture.h"

#include "RAdev.h"

LogCapture::LogCapture(const char *source, const char *context)
    : source_(source ? source : ""), context_(context ? context : "")
{
    // Registered in the body, after every member is constructed, because collect() may be called
    // from here on.
    id_ = LogErrorAddClient(&LogCapture::collect, this);
}

LogCapture::~LogCapture() { LogErrorRemoveClient(id_); }

std::vector<std::string> LogCapture::messages()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
}

std::vector<std::string> LogCapture::lines()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::string LogCapture::all()
{
    std::string s;
    // messages() takes the lock itself; holding mutex_ here would deadlock, as std::mutex is not
    // recursive.
    for (const std::string &m : messages())
        s += m + "\n";
    return s;
}

std::vector<std::string> LogCapture::take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> taken;
    taken.swap(texts_);
    lines_.clear();
    return taken;
}

int LogCapture::collect(void *self, const char *source, const char *context, const char *text)
{
    auto *capture = static_cast<LogCapture *>(self);
    if (!capture->source_.empty() && capture->source_ != (source ? source : ""))
        return 0;
    if (!capture->context_.empty() && capture->context_ != (context ? context : ""))
        return 0;
    std::lock_guard<std::mutex> lock(capture->mutex_);
    capture->texts_.push_back(text ? text : "");
    capture->lines_.push_back(std::string(context ? context : "") + ": " + (text ? text : ""));
    return 0;
}
