#include "tray/tray_loglist.h"

#include <QHeaderView>
#include <QLocale>
#include <QStringList>
#include <QTreeWidget>

#include "libs/agentres/agentres.h"
#include "libs/uaconv/uaconv.h"
#include "platform/file.h"
#include "tray/tray_res.h"

namespace {

// The locale's time with seconds but without the zone name, so the column stays narrow.
QString TimeText(const QLocale& loc, const QTime& t) {
  QString f = loc.timeFormat(QLocale::LongFormat);
  f.remove(QLatin1String(" t")).remove(QLatin1String("t"));
  return loc.toString(t, f.trimmed());
}

// The agent ends some lines with a line break (the times it announces); a list row and a saved
// line hold one line, so breaks are dropped at the end and become blanks inside. Everything
// else, percent signs included, stays as it came.
QString OneLine(QString text) {
  while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r'))) text.chop(1);
  text.replace(QLatin1String("\r\n"), QLatin1String(" "));
  text.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
  return text;
}

std::string Bytes(const QString& s, int maxChars) {
  return StandardUtoA(s.left(maxChars).toStdWString());
}

}  // namespace

void traylog_SetUp(QTreeWidget* list) {
  list->setColumnCount(3);
  list->setHeaderLabels({trayres_Text(AGENTRES_STR_COLUMN_DATE),
                         trayres_Text(AGENTRES_STR_COLUMN_TIME),
                         trayres_Text(AGENTRES_STR_COLUMN_MESSAGE)});
  list->setRootIsDecorated(false);
  list->setUniformRowHeights(true);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setColumnWidth(0, 90);
  list->setColumnWidth(1, 80);
  list->setColumnWidth(2, 420);
  list->header()->setStretchLastSection(true);
}

void traylog_AddLine(QTreeWidget* list, const QString& text, const QDateTime& when) {
  if (list->topLevelItemCount() > TRAY_LOG_MAX_LINES) list->clear();
  QLocale loc = QLocale::system();
  auto* item = new QTreeWidgetItem(
      QStringList{loc.toString(when.date(), QLocale::ShortFormat), TimeText(loc, when.time()), OneLine(text)});
  list->insertTopLevelItem(0, item);
}

std::string traylog_Format(const QTreeWidget* list) {
  std::string out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* it = list->topLevelItem(i);
    out += Bytes(it->text(0), TRAY_LOG_STAMP_CHARS);
    out += '\t';
    out += Bytes(it->text(1), TRAY_LOG_STAMP_CHARS);
    out += '\t';
    out += Bytes(it->text(2), TRAY_LOG_TEXT_CHARS);
    out += "\r\n";
  }
  return out;
}

bool traylog_Save(const QTreeWidget* list, const std::string& path) {
  return pfile_ReplaceAtomic(path, traylog_Format(list)) == KST_OK;
}

QString traylog_QtFilter(const QString& pieces) {
  QStringList parts = pieces.split(QLatin1Char('|'));
  QStringList filters;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString name = parts[i].trimmed(), pattern = parts[i + 1].trimmed();
    if (name.isEmpty() || pattern.isEmpty()) continue;
    pattern.replace(QLatin1Char(';'), QLatin1Char(' '));
    // Qt reads the patterns from the parentheses of the name.
    filters << (name.contains(QLatin1Char('(')) ? name : name + " (" + pattern + ")");
  }
  return filters.join(QLatin1String(";;"));
}
