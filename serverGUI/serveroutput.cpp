#include "servermanager.h"
void ServerManager::processServerStdout() {}
void ServerManager::processServerStderr() {}
void ServerManager::handleOutputChunk(const QByteArray &, bool) {}
