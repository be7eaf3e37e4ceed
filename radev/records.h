/*
 * records.h - the stored (binary) form of each record type. Internal to the
 * server library; the database unit stores what these functions produce.
 *
 * Every payload starts with a four-byte header: the record type and the
 * format version, both 16-bit little-endian. All integers are little-endian;
 * a string is a presence byte (0: null, 1: present), a 32-bit length and
 * that many bytes (no terminator, no NUL inside). Lists are a 32-bit count
 * followed by the items.
 */
#ifndef RADEV_RECORDS_H
#define RADEV_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "RAdev.h"

/* The format version this library writes; it reads versions 1..this. */
enum { TW_RECORD_FORMAT_VERSION = 1 };

enum TWRecordDecodeResult {
    TW_DECODE_OK = 0,
    TW_DECODE_UNKNOWN_TYPE = -1,   /* not a record type of the library */
    TW_DECODE_TRUNCATED = -2,      /* payload ends inside a field */
    TW_DECODE_BAD_HEADER = -3,     /* header names another record type */
    TW_DECODE_NEWER_VERSION = -4,  /* written by a newer library */
    TW_DECODE_MALFORMED = -5,      /* bytes left over, NUL inside a string, bad flag */
    TW_DECODE_TOO_LARGE = -6,      /* would take more memory than its size allows */
};

/* Decoding is bounded by the payload: every count and length is checked
 * against the bytes left before anything is allocated, and the blocks a
 * record decodes into may take at most this many bytes per stored byte,
 * plus the slack (which holds any list of ordinary size). */
enum { TW_DECODE_MEMORY_PER_BYTE = 2 };
enum : size_t { TW_DECODE_MEMORY_SLACK = size_t(16) << 20 };

/* Whether type is one of the record types (8, 12, 18, 22, 29, 40, 80). */
bool TWRecordTypeKnown(int type);
/* Whether records of the type are lists linked by their first member. */
bool TWRecordTypeIsList(int type);

/* Appends the stored form of record (a list head for list types; a null
 * head is the empty list) to out. -1 for an unknown type, or a null record
 * of an item type. */
int TWRecordEncode(int type, const void *record, std::vector<uint8_t> &out);

/* Builds the record (or list) stored in data/size into *out (set to null
 * on failure; a list may decode to null when it is empty). Reads no byte
 * outside data..data+size; allocates at most the bound above. */
TWRecordDecodeResult TWRecordDecode(int type, const uint8_t *data, size_t size, void **out);

/* Text for a decode result, for log lines. */
const char *TWRecordDecodeResultText(TWRecordDecodeResult result);

#endif
