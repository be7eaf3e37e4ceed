/*
 * memory.cpp - the library's allocator, string copies and intrusive lists.
 *
 * Everything the library hands out or takes over is allocated here, so
 * that the library and its callers may free each other's blocks.
 */
#include "RAdev.h"

#include <cstdlib>
#include <cstring>

void *TW_calloc(size_t count, size_t size) { return calloc(count, size); }

void *TW_malloc(size_t size) { return malloc(size); }

void TW_free(void *p) { free(p); }

char *AllocateAndCopyString(const char *s) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (copy) memcpy(copy, s, n);
    return copy;
}

char *AllocateAndCopyStringConst(const char *s) { return AllocateAndCopyString(s); }

/* The head's prev points at the tail, so appending is O(1); a linked item
 * always has a non-null prev, an unlinked one (fresh from TW_calloc, or
 * removed) has null links. */
int AddList(void *headAddr, void *item) {
    if (!headAddr || !item) return -1;
    TWListHeader **head = static_cast<TWListHeader **>(headAddr);
    TWListHeader *node = static_cast<TWListHeader *>(item);
    node->next = nullptr;
    if (!*head) {
        node->prev = node;
        *head = node;
        return 0;
    }
    TWListHeader *tail = (*head)->prev;
    tail->next = node;
    node->prev = tail;
    (*head)->prev = node;
    return 0;
}

int RemoveItemFromList(void *headAddr, void *item) {
    if (!headAddr || !item) return -1;
    TWListHeader **head = static_cast<TWListHeader **>(headAddr);
    TWListHeader *node = static_cast<TWListHeader *>(item);
    if (!*head || !node->prev) return -1;
    if (node == *head) {
        TWListHeader *next = node->next;
        if (next) next->prev = node->prev;  /* the tail stays the tail */
        *head = next;
    } else {
        TWListHeader *prev = node->prev;
        if (prev->next != node) return -1;  /* not an item of this list */
        prev->next = node->next;
        if (node->next) node->next->prev = prev;
        else (*head)->prev = prev;          /* node was the tail */
    }
    node->next = nullptr;
    node->prev = nullptr;
    return 0;
}
