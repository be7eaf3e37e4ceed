/*
 * geometry.h - what the settings store and the geometry helpers share
 * inside the utility library.
 */
#ifndef TWAPP_GEOMETRY_H
#define TWAPP_GEOMETRY_H

#include <QByteArray>

/* The key a window's geometry is stored under, in the window's section. */
inline constexpr char kTWGeometryKey[] = "Geometry";

/* current (a QWidget::saveGeometry() record) with the positions of stored,
 * a record of the same form: where a window system tells no position
 * (Wayland), the one saved under another is kept. current unchanged when
 * either record is not of the known form. */
QByteArray twKeepStoredPosition(const QByteArray &stored, const QByteArray &current);

#endif
