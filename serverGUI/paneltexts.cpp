/*
 * paneltexts.cpp - the texts the panel shows: window title and header
 * (logo or damage notice, About text, listening port), the uptime and the
 * crash loop's status bar text.
 *
 * The header is rebuilt from scratch on every refresh, from the product
 * identity stored in the database at start-up.
 */
#include "crashnotice.h"
#include "servermanager.h"
#include "ui_servermanager.h"

#include "product.h"
#include "twpacket.h"

#include <QCoreApplication>
#include <QImage>
#include <QLabel>

#include <cstdio>
#include <ctime>

namespace {

QString trPanel(const char *text) { return QCoreApplication::translate("ServerManager", text); }

/* Appends to a fixed 8-bit buffer; a text that does not fit is cut, the
 * buffer stays terminated. */
class FixedText {
public:
    template <typename... Args>
    void append(const char *format, Args... args)
    {
        if (used >= sizeof buf - 1)
            return;
        int n = std::snprintf(buf + used, sizeof buf - used, format, args...);
        if (n > 0)
            used = std::min(sizeof buf - 1, used + static_cast<size_t>(n));
    }
    const char *text() const { return buf; }

private:
    char buf[TW_TEXT_MAX] = "";
    size_t used = 0;
};

const char *orEmpty(const char *s) { return s ? s : ""; }

/* A Latin-1 value for the rich text of the About text, as its own text. */
QByteArray htmlEscapedLatin1(const char *s) { return QString::fromLatin1(orEmpty(s)).toHtmlEscaped().toLatin1(); }

} // namespace

QString uptimeText(int64_t elapsedSeconds)
{
    char text[64];
    TWFormatUptime(elapsedSeconds, trPanel("day").toUtf8().constData(), trPanel("days").toUtf8().constData(), text,
                   sizeof text);
    return QString::fromUtf8(text);
}

QString crashLoopStatusText(int crashes, int windowSeconds)
{
    const QString window = windowSeconds == 3600 ? trPanel("the last hour")
                                                 : trPanel("the last %1 minutes").arg(windowSeconds / 60);
    return trPanel("Crash loop: %1 unexpected shutdowns in %2").arg(crashes).arg(window);
}

char *buildAboutText()
{
    FixedText about;
    TWPacketItem<OemInfo> info;
    if (TWGetOEMInfo(info.out()) == 0 && info) {
        about.append("%s %s version %s (Build %s) 64 bit<br>", htmlEscapedLatin1(info->productName).constData(), "",
                     kProductVersion, kBuildNumber);
        about.append("Copyright (C) %s. All rights reserved.<br>", htmlEscapedLatin1(info->company).constData());
    }
    about.append("Built: %s %s<br>", __DATE__, __TIME__);
    return AllocateAndCopyString(about.text());
}

void ServerManager::refreshPanelHeader()
{
    QString header = tr("Product is damaged, please reinstall to correct") + QStringLiteral("<br>");

    QString logoPath;
    {
        TWPacketItem<OemInfo> info;
        if (TWGetOEMInfo(info.out()) != 0 || !info)
            return;
        setWindowTitle(QString::fromUtf8(orEmpty(info->productName)));
        if (info->logoName)
            logoPath = QStringLiteral("lib/images/logo-") + QString::fromUtf8(info->logoName) + QStringLiteral(".png");
    }

    if (!logoPath.isEmpty() && !QImage(logoPath).isNull())
        header = QStringLiteral("<img source=\"") + logoPath.toHtmlEscaped() + QStringLiteral("\">") + QStringLiteral("<br>") +
                 QStringLiteral("<br>");

    if (char *about = buildAboutText()) {
        header += QString::fromLatin1(about);
        TW_free(about);
    }

    if (serverShownRunning()) {
        ServerVariables *variables = TWGetVariables();
        const int port = attachedToService() ? serviceLink->status().port : variables ? variables->serverPort : 0;
        header += QStringLiteral("<br>") +
                  (shownOption(OptionStartSlave) ? tr("Listening for master connections on port")
                                                 : tr("Listening for client connections on port")) +
                  QLatin1Char(' ') + QString::number(port);
    }

    ui->logo_label->setText(header);
}

void ServerManager::refreshUptime()
{
    if (attachedToService()) {
        ui->uptime_label->setText(uptimeText(serviceLink->status().running ? serviceLink->status().uptime : 0));
        return;
    }
    if (serverController->state() == ForeignServer)
        return;
    /* On the boot clock: a step of the wall clock changes no uptime. */
    ui->uptime_label->setText(uptimeText(serverController->uptimeSeconds()));
}
