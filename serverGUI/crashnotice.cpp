#include "servermanager.h"
int sendCrashNotification(ServerManager *) { return 0; }
