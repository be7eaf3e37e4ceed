/*
 * smtptransport.cpp - loads libcurl with dlopen on first use and resolves
 * the functions the mail sender calls.
 */
#include "smtptransport.h"

#include "RAdev.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace {

const char kLibrary[] = "libcurl.so.4";

// Outcome of the single load attempt. The function pointers in api may be used only when ok is
// true; after a failure some of them can be set and others null.
struct Loaded {
    TWSmtpTransport api{};
    bool ok = false;
    std::string reason;
};

// Stores the symbol's address in *out, null when it is not found. The reason is written only on
// failure, so successful lookups leave it empty.
template <typename F>
bool resolve(void *handle, const char *name, F *out, std::string *reason) {
    *out = reinterpret_cast<F>(dlsym(handle, name));
    if (!*out)
        *reason = std::string("cannot load the SMTP transport ") + kLibrary + ": " + name + " is missing";
    return *out != nullptr;
}

void load(Loaded *l) {
    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a delivery, and
    // RTLD_LOCAL keeps the library's symbols out of later lookups by other libraries.
    void *handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        l->reason = std::string("cannot load the SMTP transport ") + kLibrary + ": " + (why ? why : "unknown error");
        return;
    }
    CURLcode (*globalInit)(long) = nullptr;
    TWSmtpTransport &a = l->api;
    std::string &r = l->reason;
    // The chain stops at the first missing function, so the reason names that one.
    bool ok = resolve(handle, "curl_global_init", &globalInit, &r) && resolve(handle, "curl_easy_init", &a.easy_init, &r) &&
              resolve(handle, "curl_easy_cleanup", &a.easy_cleanup, &r) &&
              resolve(handle, "curl_easy_reset", &a.easy_reset, &r) &&
              resolve(handle, "curl_easy_setopt", &a.easy_setopt, &r) &&
              resolve(handle, "curl_easy_perform", &a.easy_perform, &r) &&
              resolve(handle, "curl_easy_getinfo", &a.easy_getinfo, &r) &&
              resolve(handle, "curl_easy_strerror", &a.easy_strerror, &r) &&
              resolve(handle, "curl_slist_append", &a.slist_append, &r) &&
              resolve(handle, "curl_slist_free_all", &a.slist_free_all, &r);
    // Global initialisation has to precede the other libcurl calls, and it runs only once every
    // function has been found.
    if (ok && globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        r = std::string("cannot initialise the SMTP transport ") + kLibrary;
        ok = false;
    }
    /* The handle stays open for the life of the process either way: a
     * failed library is not retried, a working one is kept. */
    l->ok = ok;
}

} // namespace

const TWSmtpTransport *twSmtpTransport(const char **reason) {
    static Loaded loaded;
    static std::once_flag once;
    // Threads arriving during the first call wait until loading is done; later calls reuse the
    // stored result, so the log gets at most one line.
    std::call_once(once, [] {
        load(&loaded);
        if (!loaded.ok)
            TWLogMessage("smtptransport.cpp", "MailSender", 2, 1, 1, "Mail kept in the spool: %s",
                         loaded.reason.c_str());
    });
    // The text belongs to the static object: callers must not free it. It is empty when loading
    // succeeded.
    if (reason)
        *reason = loaded.reason.c_str();
    return loaded.ok ? &loaded.api : nullptr;
}
