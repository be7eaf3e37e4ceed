/*
 * variables.cpp - the process's ServerVariables, refreshed from the
 * configuration on every call so that they follow a configuration read
 * after TWInitGlobals.
 */
#include <pthread.h>
#include <string.h>

#include "database.h"
#include "internal.h"

const TWListSource twInputFilterSource = {TW_PACKET_INPUT_FILTER};
const TWListSource twOutputDriverSource = {TW_PACKET_OUTPUT_DRIVER};
const TWListSource twDestinationSource = {TW_PACKET_DESTINATION};

namespace {

pthread_mutex_t variablesLock = PTHREAD_MUTEX_INITIALIZER;
char databasePath[TW_PATH_MAX];
ServerVariables variables = {
    databasePath,
    0,
    const_cast<TWListSource *>(&twInputFilterSource),
    const_cast<TWListSource *>(&twOutputDriverSource),
    const_cast<TWListSource *>(&twDestinationSource),
};

} // namespace

ServerVariables *TWGetVariables(void)
{
    ServerGlobals *globals = twGlobals();
    if (!globals)
        return nullptr;
    pthread_mutex_lock(&variablesLock);
    /* Both buffers are TW_PATH_MAX bytes. Copy only on a change, so that
     * the usual call leaves the text others may be reading untouched. */
    if (strncmp(databasePath, globals->config.databasePath, TW_PATH_MAX) != 0) {
        strncpy(databasePath, globals->config.databasePath, TW_PATH_MAX - 1);
        databasePath[TW_PATH_MAX - 1] = 0;
    }
    variables.serverPort = uint16_t(globals->config.serverPort);
    pthread_mutex_unlock(&variablesLock);
    return &variables;
}
