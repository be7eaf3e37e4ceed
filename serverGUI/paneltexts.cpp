#include "servermanager.h"
void ServerManager::refreshPanelHeader() {}
void ServerManager::refreshUptime() {}
QString uptimeText(int64_t) { return QString(); }
char *buildAboutText() { return nullptr; }
