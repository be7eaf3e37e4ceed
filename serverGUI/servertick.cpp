#include "servermanager.h"
void ServerManager::timerEvent(QTimerEvent *) {}
int ServerManager::logClientCallback(void *, const char *, const char *, const char *) { return 0; }
void ServerManager::discardMessageQueue() {}
