/*
 * Shows the tray's log in a tree widget and saves it to a file. The widget is the only store:
 * traylog_AddLine formats a line's date and time once, in the system locale, and puts the row on
 * top, and traylog_Save reads the same cells back through traylog_Format. The limit on rows, the
 * handling of line breaks and the saved layout come from tray_logrules.
 */
#include "tray/tray_loglist.h"

#include <QHeaderView>
#include <QLocale>
#include <QStringList>
#include <QTreeWidget>

#include "libs/agentres/agentres.h"
#include "platform/file.h"
#include "tray/tray_res.h"

namespace {

// The locale's time with seconds but without the zone name, so the column stays narrow.
QString TimeText(const QLocale& loc, const QTime& t) {
  QString f = loc.timeFormat(QLocale::LongFormat);
  // The blank and its letter go first, then any letters left over: "HH:mm:ss tttt" becomes
  // "HH:mm:ssttt" and then "HH:mm:ss".
  f.remove(QLatin1String(" t")).remove(QLatin1String("t"));
  return loc.toString(t, f.trimmed());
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
  // The check comes before the insert, so the list can reach 2,001 rows; the line after that
  // clears it and stands alone.
  if (traylog_EmptiesBeforeAdding(size_t(list->topLevelItemCount()))) list->clear();
  QLocale loc = QLocale::system();
  auto* item = new QTreeWidgetItem(
      QStringList{loc.toString(when.date(), QLocale::ShortFormat), TimeText(loc, when.time()),
                  QString::fromStdWString(traylog_OneLine(text.toStdWString()))});
  list->insertTopLevelItem(0, item);
}

std::string traylog_Format(const QTreeWidget* list) {
  std::vector<TrayLogRow> rows;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* it = list->topLevelItem(i);
    rows.push_back({it->text(0).toStdWString(), it->text(1).toStdWString(), it->text(2).toStdWString()});
  }
  return traylog_FormatRows(rows);
}

bool traylog_Save(const QTreeWidget* list, const std::string& path) {
  return pfile_ReplaceAtomic(path, traylog_Format(list)) == KST_OK;
}

// A name that has parentheses already is kept whole and its pattern is not used; otherwise
// "Logs|*.log;*.txt|" becomes "Logs (*.log *.txt)", since Qt separates patterns by blanks.
QString traylog_QtFilter(const QString& pieces) {
  QStringList filters;
  for (const auto& [n, p] : traylog_FilterPieces(pieces.toStdWString())) {
    QString name = QString::fromStdWString(n), pattern = QString::fromStdWString(p);
    pattern.replace(QLatin1Char(';'), QLatin1Char(' '));
    // Qt reads the patterns from the parentheses of the name.
    filters << (name.contains(QLatin1Char('(')) ? name : name + " (" + pattern + ")");
  }
  return filters.join(QLatin1String(";;"));
}
