/*
 * serverinfo.h - the information dialog: logo, About text and, on
 * request, the installed inputs, outputs and destinations.
 */
#ifndef SERVERINFO_H
#define SERVERINFO_H

#include <QDialog>
#include <QSize>

#include "ui_infodlg.h"

class ServerInfo : public QDialog, public Ui::ServerInfo_UI {
    Q_OBJECT

public:
    ServerInfo(QWidget *parent = nullptr, const char *name = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~ServerInfo() override;

private slots:
    void toggleDetailsInfo();

private:
    void fillDetails();

    QSize expanded_size;
    QSize collapsed_size;
    bool tables_built;
};

#endif
