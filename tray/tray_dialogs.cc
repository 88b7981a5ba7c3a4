/*
 * Builds the tray's dialogs and gathers the values they show. Each maker starts from NewDialog,
 * fills in its layout and calls Centre last, then hands the hidden dialog back. Texts and icons
 * come from the resource table by number, and controls that are read or pressed later are found by
 * their "ctl" object names, so those names must stay as they are.
 */
#include "tray/tray_dialogs.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "libs/agentres/agentres.h"
#include "platform/machine.h"
#include "tray/tray_res.h"

namespace {

QDialog* NewDialog(const char* name, uint32_t title, QWidget* parent) {
  auto* d = new QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  d->setObjectName(name);
  d->setWindowTitle(trayres_Text(title));
  d->setWindowIcon(trayres_Icon(AGENTRES_ICON_MAIN));
  // Closing only hides the dialog, so the caller can still read its result and its check box. It
  // must be deleted afterwards by the caller, or by the parent if there is one.
  d->setAttribute(Qt::WA_DeleteOnClose, false);
  return d;
}

QLabel* Value(QDialog* d, int nControl, const QString& text) {
  auto* l = new QLabel(text, d);
  l->setObjectName(QString("ctl%1").arg(nControl));
  // Selectable text lets the user copy a value such as the agent GUID.
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

// Buttons 1 (OK) and 2 (the frame's close) both close the dialog.
void AddOk(QDialog* d, QVBoxLayout* all) {
  auto* ok = new QPushButton(trayres_Text(AGENTRES_STR_TRAY_BTN_OK), d);
  ok->setObjectName("ctl1");
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, d, &QDialog::accept);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(ok);
  all->addLayout(row);
}

void Centre(QDialog* d) {
  // The size must be final before the position is worked out, so call this after all widgets and
  // the minimum width are set. On a free area of 1000 by 800 at the origin, a 320 by 200 dialog
  // goes to 499 - 159 = 340 and 399 - 99 = 300.
  d->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    d->move(screen->availableGeometry().center() - d->rect().center());
}

}  // namespace

TrayInfo traydlg_ReadInfo(const TraySettings& settings) {
  TrayInfo i;
  // A name that cannot be read does not keep the dialog from opening.
  kst_ignore(machine_GetComputerName(&i.szComputerName), "the field stays empty");
  kst_ignore(machine_GetUserName(&i.szUserName), "the field stays empty");
  i.szAgentGuid = traysettings_AgentGuid();
  // Whole division drops the rest: 3660 seconds show as 61 minutes, 90 as 1 and 59 as 0.
  i.nPropsRefreshMinutes = settings.nPropsRefreshInterval / 60;
  i.nNetMsgMinutes = settings.nNetMsgInterval / 60;
  return i;
}

QDialog* traydlg_MakeInfo(const TrayInfo& info, QWidget* parent) {
  QDialog* d = NewDialog("dlg109", AGENTRES_STR_TRAY_INFO_TITLE, parent);
  auto* form = new QFormLayout;
  form->addRow(trayres_Text(AGENTRES_STR_TRAY_INFO_COMPUTER),
               Value(d, 1017, QString::fromStdWString(info.szComputerName)));
  form->addRow(trayres_Text(AGENTRES_STR_TRAY_INFO_USER),
               Value(d, 1002, QString::fromStdWString(info.szUserName)));
  form->addRow(trayres_Text(AGENTRES_STR_TRAY_INFO_GUID),
               Value(d, 1019, QString::fromStdWString(info.szAgentGuid)));
  form->addRow(trayres_Text(AGENTRES_STR_TRAY_INFO_PROPS_INTERVAL),
               Value(d, 1023, QString::number(info.nPropsRefreshMinutes)));
  form->addRow(trayres_Text(AGENTRES_STR_TRAY_INFO_NETMSG_INTERVAL),
               Value(d, 1022, QString::number(info.nNetMsgMinutes)));
  auto* all = new QVBoxLayout(d);
  all->addLayout(form);
  AddOk(d, all);
  Centre(d);
  return d;
}

QString traydlg_VersionText(const TraySettings& settings) {
  std::wstring v;
  if (traysettings_AgentVersion(settings.szSoftwareID, &v)) return QString::fromStdWString(v);
  return trayres_Text(AGENTRES_STR_VERSION_UNKNOWN);
}

QDialog* traydlg_MakeVersion(const QString& version, QWidget* parent) {
  QDialog* d = NewDialog("dlg108", AGENTRES_STR_TRAY_VERSION_TITLE, parent);
  auto* top = new QHBoxLayout;
  auto* icon = new QLabel(d);
  icon->setPixmap(trayres_Pixmap(AGENTRES_ICON_MAIN));
  top->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  auto* name = new QLabel(trayres_Text(AGENTRES_STR_PRODUCT_NAME), d);
  QFont f = name->font();
  f.setBold(true);
  name->setFont(f);
  texts->addWidget(name);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(trayres_Text(AGENTRES_STR_TRAY_VERSION_LABEL), d));
  row->addWidget(Value(d, 1027, version), 1);
  texts->addLayout(row);
  top->addLayout(texts, 1);
  auto* all = new QVBoxLayout(d);
  all->addLayout(top);
  AddOk(d, all);
  d->setMinimumWidth(320);
  Centre(d);
  return d;
}

QDialog* traydlg_MakeExit(QWidget* parent) {
  QDialog* d = NewDialog("dlg118", AGENTRES_STR_TRAY_EXIT_TITLE, parent);
  auto* question = new QLabel(trayres_Text(AGENTRES_STR_TRAY_EXIT_QUESTION), d);
  question->setWordWrap(true);
  auto* stop = new QCheckBox(trayres_Text(AGENTRES_STR_TRAY_EXIT_STOP_AGENT), d);
  stop->setObjectName("ctl1026");
  auto* yes = new QPushButton(trayres_Text(AGENTRES_STR_TRAY_BTN_YES), d);
  yes->setObjectName("ctl6");
  auto* no = new QPushButton(trayres_Text(AGENTRES_STR_TRAY_BTN_NO), d);
  no->setObjectName("ctl7");
  // Enter therefore answers no, and the program is not ended by a stray key.
  no->setDefault(true);
  // Both answers are nonzero, so the caller has to compare with 6; testing for any nonzero result
  // would take 7, the no, as a yes.
  QObject::connect(yes, &QPushButton::clicked, d, [d] { d->done(6); });
  QObject::connect(no, &QPushButton::clicked, d, [d] { d->done(7); });
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(yes);
  row->addWidget(no);
  auto* all = new QVBoxLayout(d);
  all->addWidget(question);
  all->addWidget(stop);
  all->addLayout(row);
  d->setMinimumWidth(360);
  Centre(d);
  return d;
}
