#include "servermanager.h"
void ServerManager::startServer() {}
void ServerManager::stopServer() {}
void ServerManager::toggleServer() {}
void ServerManager::appMenu_restartServer() {}
void ServerManager::serverExited() {}
void ServerManager::updateServerStatus() {}
void ServerManager::shutdownServerRequestStop() {}
void ServerManager::shutdownServerWait() {}
int createQuitEvent() { return -1; }
void setQuitEvent() {}
void closeQuitEvent() {}
bool isServerRunningElsewhere() { return false; }
