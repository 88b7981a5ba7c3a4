// The status window's log list: three columns (date, time, message), the newest line on top,
// emptied when a line arrives while it holds more than TRAY_LOG_MAX_LINES; and the saved form
// of the list. The GUI thread calls these.
#pragma once
#include <string>

#include <QDateTime>
#include <QString>

#include "tray/tray_logrules.h"

class QTreeWidget;

// Column titles (strings 120, 121, 122) and widths.
void traylog_SetUp(QTreeWidget* list);
// Adds a line received at `when`; the text is shown as it came (never used as a format), but
// for line breaks: dropped at its end, blanks inside, so that a row and a saved line are one.
void traylog_AddLine(QTreeWidget* list, const QString& text, const QDateTime& when);
// Every line from the top: date, tab, time, tab, text, CR LF, in 8-bit characters.
std::string traylog_Format(const QTreeWidget* list);
// Writes traylog_Format to path, replacing any old file; false when it cannot be written.
bool traylog_Save(const QTreeWidget* list, const std::string& path);
// The save dialog's filter from string 104's pieces ("Name|pattern|Name|pattern|").
QString traylog_QtFilter(const QString& pieces);
