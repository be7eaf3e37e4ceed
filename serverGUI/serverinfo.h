/*
 * serverinfo.h - the information dialog: logo, About text and, on
 * request, the installed inputs, outputs and destinations.
 */
#ifndef SERVERINFO_H
#define SERVERINFO_H

#include <QDialog>
#include <QSize>
#include <QString>

#include "RAdev.h"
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

/* The details table as one rich text, appended piece by piece so that the
 * dialog can release each list as soon as its rows are built. */
class DetailsTableHtml {
public:
    DetailsTableHtml();   /* starts the table */
    void addSection(const QString &heading, const InputFilter *list);
    void addSection(const QString &heading, const OutputDriver *list);
    void addSection(const QString &heading, const Destination *list);
    QString finish();     /* ends the table and returns it */

private:
    template <typename Record>
    void appendSection(const QString &heading, const Record *list, char *Record::*secondText);

    QString html;
};

#endif
