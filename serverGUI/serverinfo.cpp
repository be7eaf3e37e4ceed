#include "serverinfo.h"
ServerInfo::ServerInfo(QWidget *parent, const char *, Qt::WindowFlags flags)
    : QDialog(parent, flags), tables_built(false) { setupUi(this); }
ServerInfo::~ServerInfo() {}
void ServerInfo::toggleDetailsInfo() {}
void ServerInfo::fillDetails() {}
