/*
 * smtptransport.h - the SMTP transport (libcurl), loaded the first time a
 * message is to be delivered rather than at program start: most runs of
 * the console never send mail, and the library with its TLS stack costs
 * several megabytes and many milliseconds to load and initialise.
 */
#ifndef RADEV_SMTPTRANSPORT_H
#define RADEV_SMTPTRANSPORT_H

#include <curl/curl.h>

/* The few libcurl entry points the mail sender uses. */
struct TWSmtpTransport {
    CURL *(*easy_init)(void);
    void (*easy_cleanup)(CURL *);
    void (*easy_reset)(CURL *);
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
    CURLcode (*easy_perform)(CURL *);
    CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
    const char *(*easy_strerror)(CURLcode);
    curl_slist *(*slist_append)(curl_slist *, const char *);
    void (*slist_free_all)(curl_slist *);
};

/* Loads and initialises libcurl on the first call. Null when it cannot be
 * loaded; the reason is logged once and left in *reason on every call. */
const TWSmtpTransport *twSmtpTransport(const char **reason);

#endif
