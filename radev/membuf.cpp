/*
 * membuf.cpp - growable text buffers (the mail code builds messages in
 * them). The text is always NUL-terminated; the capacity doubles.
 */
#include "RAdev.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// Builds text by appending to a heap block that grows on demand. Both append calls go through
// reserve when room is short and move len only after the write succeeded, so earlier text survives
// a failed append. Growth may move the block, so a pointer from TW_MemBufPtr holds only until the
// next append or TW_MemBufFree.
struct TW_MemBuf {
    char *data;
    size_t len;
    size_t cap;  /* bytes allocated, including room for the NUL */
};

namespace {

bool reserve(TW_MemBuf *buf, size_t extra) {
    if (extra > SIZE_MAX - buf->len - 1) return false;
    size_t need = buf->len + extra + 1;
    if (need <= buf->cap) return true;
    size_t cap = buf->cap;
    while (cap < need) cap = cap > SIZE_MAX / 2 ? need : cap * 2;
    // Kept in p first: when realloc fails, buf->data is still valid and still owned.
    char *p = static_cast<char *>(realloc(buf->data, cap));
    if (!p) return false;
    buf->data = p;
    buf->cap = cap;
    return true;
}

} /* namespace */

TW_MemBuf *TW_MemBufInit(void) {
    TW_MemBuf *buf = static_cast<TW_MemBuf *>(malloc(sizeof(TW_MemBuf)));
    if (!buf) return nullptr;
    // Must not be zero, or the doubling in reserve would never end.
    buf->cap = 256;
    buf->len = 0;
    buf->data = static_cast<char *>(malloc(buf->cap));
    if (!buf->data) {
        free(buf);
        return nullptr;
    }
    buf->data[0] = '\0';
    return buf;
}

int TW_MemBufsprintf(TW_MemBuf *buf, const char *format, ...) {
    if (!buf || !format) return -1;
    va_list ap;
    va_start(ap, format);
    va_list again;
    // The first vsnprintf uses up ap; the second pass needs its own copy.
    va_copy(again, ap);
    size_t room = buf->cap - buf->len;
    int n = vsnprintf(buf->data + buf->len, room, format, ap);
    va_end(ap);
    // n leaves out the NUL, so n == room is already cut: 256 characters in an empty 256-byte
    // buffer need 257, and reserve doubles to 512.
    if (n >= 0 && static_cast<size_t>(n) >= room) {
        if (reserve(buf, static_cast<size_t>(n))) {
            vsnprintf(buf->data + buf->len, buf->cap - buf->len, format, again);
        } else {
            buf->data[buf->len] = '\0';  /* nothing appended */
            n = -1;
        }
    }
    va_end(again);
    if (n < 0) return -1;
    buf->len += static_cast<size_t>(n);
    return n;
}

int TW_MemBufputc(int ch, TW_MemBuf *buf) {
    if (!buf || !reserve(buf, 1)) return -1;
    buf->data[buf->len++] = static_cast<char>(ch);
    buf->data[buf->len] = '\0';
    // As an unsigned char, byte 0xFF returns 255 and cannot be taken for the -1 of a failure.
    return static_cast<unsigned char>(ch);
}

char *TW_MemBufPtr(TW_MemBuf *buf) { return buf ? buf->data : nullptr; }

size_t TW_MemBufLen(const TW_MemBuf *buf) { return buf ? buf->len : 0; }

void TW_MemBufFree(TW_MemBuf *buf) {
    if (!buf) return;
    free(buf->data);
    free(buf);
}
