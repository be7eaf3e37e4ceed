/*
 * servertick.cpp - the window's one-second tick and the queue that carries
 * logged messages from any thread to the GUI thread.
 *
 * The log client runs inside the logging call of whatever thread logs, so
 * it only copies the message and links it in; everything that touches Qt
 * waits for the tick. The mutex is held only while one record is linked
 * or unlinked, never while a box is built or shown, so a message logged
 * from inside that work cannot deadlock.
 */
#include "consoleconstants.h"
#include "servermanager.h"
#include "servermessage.h"

#include <QString>
#include <cstring>

namespace {

constexpr uint32_t kUptimeEveryTicks = 32;
constexpr uint32_t kHeaderEveryTicks = 3600;
const char kTitlePrefix[] = "RAdev - ";

/* Unlinks the head record under the lock; null when the queue is empty. */
QueuedLogMessage *takeQueuedMessage(pthread_mutex_t *mutex, QueuedLogMessage **queue)
{
    pthread_mutex_lock(mutex);
    QueuedLogMessage *record = *queue;
    if (record)
        RemoveItemFromList(queue, record);
    pthread_mutex_unlock(mutex);
    return record;
}

void freeQueuedMessage(QueuedLogMessage *record)
{
    for (char *field : {record->source, record->context, record->text})
        if (field)
            TW_free(field);
    TW_free(record);
}

QString latin1OrEmpty(const char *s) { return s ? QString::fromLatin1(s) : QString(); }

} // namespace

void ServerManager::timerEvent(QTimerEvent *)
{
    /* The supervisor may come (or come back) while the window is open. */
    if (serverController->state() == ForeignServer && !attachedToService())
        serviceLink->tryAttach();
    if (tickCount % kUptimeEveryTicks == 0)
        refreshUptime();
    if (tickCount % kHeaderEveryTicks == 0) {
        refreshPanelHeader();
        updateServerStatus();
    }

    while (QueuedLogMessage *record = takeQueuedMessage(&messageQueueMutex, &messageQueue)) {
        ServerMessageBox::enqueue(QString::fromLatin1(kTitlePrefix) + latin1OrEmpty(record->context),
                                  latin1OrEmpty(record->text), QMessageBox::Critical, QMessageBox::Ok,
                                  QMessageBox::NoButton, QMessageBox::NoButton, QString(), QString(), QString(),
                                  this, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
        freeQueuedMessage(record);
    }

    ++tickCount;
}

int ServerManager::logClientCallback(void *clientData, const char *source, const char *context,
                                     const char *text)
{
    /* Called for every line a flooding server writes: the reader's own
     * pointer is told apart before any comparison. */
    if (source == kServerOutputSource || (source && std::strcmp(source, kServerOutputSource) == 0))
        return 0;

    auto *record = static_cast<QueuedLogMessage *>(TW_calloc(1, sizeof(QueuedLogMessage)));
    if (!record)
        return -1;
    record->source = AllocateAndCopyStringConst(source);
    record->context = AllocateAndCopyStringConst(context);
    record->text = AllocateAndCopyStringConst(text);

    auto *window = static_cast<ServerManager *>(clientData);
    pthread_mutex_lock(&window->messageQueueMutex);
    AddList(&window->messageQueue, record);
    pthread_mutex_unlock(&window->messageQueueMutex);
    return 0;
}

void ServerManager::discardMessageQueue()
{
    while (QueuedLogMessage *record = takeQueuedMessage(&messageQueueMutex, &messageQueue))
        freeQueuedMessage(record);
}
