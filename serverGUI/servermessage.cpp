#include "servermessage.h"
ServerMessageBox::ServerMessageBox(const QString &title, const QString &text, QMessageBox::Icon icon,
                                   QMessageBox::StandardButton, QMessageBox::StandardButton,
                                   QMessageBox::StandardButton, QString, QString, QString, QWidget *parent,
                                   Qt::WindowFlags flags)
    : QMessageBox(icon, title, text, QMessageBox::NoButton, parent, flags), is_closed(false), timeout_ms(0),
      timed_out(false), button_count(0), single_button(nullptr) {}
void ServerMessageBox::enqueue(ServerMessageBox *box) { box->deleteLater(); }
int32_t ServerMessageBox::displayTimeForLevel(int32_t) { return 30000; }
int32_t ServerMessageBox::currentTimeoutLevel() { return 1; }
int ServerMessageBox::exec(int32_t) { return 0; }
int ServerMessageBox::exec() { return 0; }
void ServerMessageBox::show(int32_t) {}
void ServerMessageBox::show() {}
void ServerMessageBox::hide() {}
void ServerMessageBox::done(int r) { QMessageBox::done(r); }
void ServerMessageBox::timed_close() {}
void ServerMessageBox::closeEvent(QCloseEvent *) {}
void ServerMessageBox::showEvent(QShowEvent *) {}
DummySignalGuy::DummySignalGuy() {}
void DummySignalGuy::processDialogQueue() {}
