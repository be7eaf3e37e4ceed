/*
 * widgetutil.cpp - TWWidgetUtil: a window's geometry kept in a TWRegistry
 * section, as the base64 text of QWidget::saveGeometry().
 */
#include "twwidgets.h"
#include "twapp.h"
#include "geometry.h"

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QGuiApplication>
#include <QRect>
#include <QWidget>

namespace {

const char *const kGeometryKey = kTWGeometryKey;
constexpr quint32 kGeometryMagic = 0x1D9D0CB;

/* The record saveGeometry() writes (version 3): magic, version, frame
 * geometry, normal geometry, screen, maximized, full screen, screen
 * width, geometry. */
struct GeometryRecord {
    quint32 magic = 0;
    quint16 major = 0, minor = 0;
    QRect frame, normal;
    qint32 screen = 0;
    quint8 maximized = 0, fullScreen = 0;
    qint32 screenWidth = 0;
    QRect geometry;

    bool read(const QByteArray &bytes)
    {
        QDataStream in(bytes);
        in.setVersion(QDataStream::Qt_4_0);
        in >> magic >> major >> minor >> frame >> normal >> screen >> maximized >> fullScreen >> screenWidth >>
            geometry;
        return in.status() == QDataStream::Ok && in.atEnd() && magic == kGeometryMagic && major == 3;
    }

    QByteArray write() const
    {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_0);
        out << magic << major << minor << frame << normal << screen << maximized << fullScreen << screenWidth
            << geometry;
        return bytes;
    }
};

bool positionUnknown()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

} // namespace

QByteArray twKeepStoredPosition(const QByteArray &stored, const QByteArray &current)
{
    GeometryRecord old, now;
    if (!old.read(stored) || !now.read(current))
        return current;
    now.frame.moveTopLeft(old.frame.topLeft());
    now.normal.moveTopLeft(old.normal.topLeft());
    now.geometry.moveTopLeft(old.geometry.topLeft());
    now.screen = old.screen;
    now.screenWidth = old.screenWidth;
    return now.write();
}

void TWWidgetUtil::restoreSizeFromRegistry(QWidget *widget, TWRegistry *registry, const char *section,
                                           bool restoreSize, bool restorePosition)
{
    if (!widget || !registry || !section || (!restoreSize && !restorePosition))
        return;
    QVariant stored = registry->getvalue(section, kGeometryKey);
    if (!stored.isValid())
        return;
    QByteArray geometry = QByteArray::fromBase64(stored.toString().toLatin1());
    /* restoreGeometry() accepts a cut-off record and applies the zeros it
     * reads past its end; a record of another length is not ours. */
    if (geometry.size() != widget->saveGeometry().size())
        return;

    QRect before = widget->geometry();
    if (!widget->restoreGeometry(geometry))
        return;   /* unusable value: restoreGeometry left the widget alone */
    if (!restoreSize)
        widget->resize(before.size());
    if (!restorePosition)
        widget->move(before.topLeft());
}

void TWWidgetUtil::saveSizeToRegistry(QWidget *widget, TWRegistry *registry, const char *section)
{
    if (!widget || !registry || !section)
        return;
    QByteArray geometry = widget->saveGeometry();
    if (positionUnknown()) {
        const QVariant stored = registry->getvalue(section, kGeometryKey);
        if (stored.isValid())
            geometry = twKeepStoredPosition(QByteArray::fromBase64(stored.toString().toLatin1()), geometry);
    }
    registry->putvalue(section, kGeometryKey, QString::fromLatin1(geometry.toBase64()));
}
