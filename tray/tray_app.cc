/*
 * Runs the tray icon, its menu and the status window on one shared TrayApp, which trayapp_Create
 * fills and trayapp_Destroy takes apart. A timer drives trayapp_Tick, which looks for a close
 * request, refreshes a visible window and passes the service's messages to trayapp_HandleMessage.
 * What the user does arrives through trayapp_Command and trayapp_StatusCommand. Requests to the
 * agent are not waited for; trayapp_Refresh later shows what became of them. The Qt connections
 * hold the TrayApp by reference, so it must stay at its address while they exist.
 */
#include "tray/tray_app.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDialog>
#include <QFileDialog>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTreeWidget>

#include "libs/agentres/agentres.h"
#include "libs/gshr/gshr_reboot.h"
#include "libs/gshr/qvgshr32.h"
#include "platform/sync.h"
#include "tray/tray_agentctl.h"
#include "tray/tray_dialogs.h"
#include "tray/tray_loglist.h"
#include "tray/tray_reboot.h"
#include "tray/tray_res.h"
#include "tray/tray_status.h"

namespace {

// QCoreApplication::exit only asks the event loop to end and then returns, so callers must leave
// their own work right after this call. A pfnQuit set beforehand takes the place of that exit.
void Quit(TrayApp& app) {
  app.bQuitting = true;
  if (app.pfnQuit) app.pfnQuit();
  else QCoreApplication::exit(0);
}

// A request with no answer to wait for: a refused or failed one leaves the next refresh to
// show the agent's state.
void Ask(uint32_t nNumber) { SendMessageToAgentService(nNumber, "", 0); }

QString DefaultAskSavePath(const QString& title, const QString& dir, const QString& filter,
                           const QString& ext) {
  QFileDialog d(nullptr, title, dir, filter);
  d.setAcceptMode(QFileDialog::AcceptSave);
  d.setFileMode(QFileDialog::AnyFile);
  // The suffix is added only to a name typed without one: with ext "log", "agent" comes back as
  // "agent.log". A cancelled dialog gives an empty string, which trayapp_Command takes as "do not
  // save".
  d.setDefaultSuffix(ext);
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return QString();
  return d.selectedFiles().first();
}

void BuildMenu(TrayApp& app) {
  app.menu = new QMenu;
  app.menu->setObjectName("menu118");
  struct Item {
    int nCommand;
    uint32_t nText;
  };
  const Item items[] = {{TRAY_CMD_STATUS, AGENTRES_STR_TRAY_MENU_STATUS},
                        {TRAY_CMD_INFORMATION, AGENTRES_STR_TRAY_MENU_INFORMATION},
                        {TRAY_CMD_VERSION, AGENTRES_STR_TRAY_MENU_VERSION},
                        {TRAY_CMD_SAVE_LOG, AGENTRES_STR_TRAY_MENU_SAVE_LOG},
                        {0, 0},
                        {TRAY_CMD_EXIT, AGENTRES_STR_TRAY_MENU_EXIT}};
  for (const Item& it : items) {
    // Command 0 marks the separator, so no real command may have that number.
    if (!it.nCommand) {
      app.menu->addSeparator();
      continue;
    }
    QAction* a = app.menu->addAction(trayres_Text(it.nText));
    a->setObjectName(QString("cmd%1").arg(it.nCommand));
    if (it.nCommand == TRAY_CMD_STATUS) app.menu->setDefaultAction(a);
    // The number is captured by value because the loop variable is gone when the action fires.
    // With the menu as context, the connection ends when the menu is deleted.
    QObject::connect(a, &QAction::triggered, app.menu, [&app, n = it.nCommand] { trayapp_Command(app, n); });
  }
}

// The dialog is shown without blocking, so several offers can be open at once, and each answer
// carries the id of its own offer back to the service.
void ShowRebootOffer(TrayApp& app, uint32_t id, int32_t secs) {
  auto* d = new TrayRebootDialog(id, secs, [](uint32_t nId, int nAnswer) {
    std::string data = gshr_FormatRebootAnswer(nId, nAnswer);
    SendMessageToAgentService(GSHR_SVC_REBOOT_ANSWER, data.data(), uint32_t(data.size()));
  });
  // A closed dialog deletes itself, so an entry of app.reboots can outlive its dialog;
  // WithdrawRebootOffer tests each entry before using it.
  d->setAttribute(Qt::WA_DeleteOnClose);
  app.reboots.emplace_back(d);
  QApplication::beep();
  d->show();
  d->raise();
  d->activateWindow();
}

void WithdrawRebootOffer(TrayApp& app, uint32_t id) {
  for (auto& d : app.reboots)
    if (d && d->Id() == id) d->Withdraw();
}

}  // namespace

void trayapp_Create(TrayApp& app, const std::string& dir) {
  app.szDir = dir;
  app.settings = traysettings_Read(dir);
  // A function set by the caller before trayapp_Create is kept; only empty ones get the real Qt
  // version.
  if (!app.pfnTrayAvailable) app.pfnTrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  if (!app.pfnAskSavePath) app.pfnAskSavePath = DefaultAskSavePath;
  app.timer.setInterval(TRAY_TICK_MS);
  QObject::connect(&app.timer, &QTimer::timeout, [&app] { trayapp_Tick(app); });
  // Timeouts are delivered by the event loop, so no tick arrives before the rest of this function
  // has built the menu, icon and window.
  app.timer.start();

  BuildMenu(app);
  app.icon = new QSystemTrayIcon(trayres_Icon(AGENTRES_ICON_TRAY));
  app.icon->setToolTip(trayres_Text(AGENTRES_STR_TRAY_TIP).left(TRAY_TIP_CHARS));
  app.icon->setContextMenu(app.menu);
  QObject::connect(app.icon, &QSystemTrayIcon::activated, [&app](QSystemTrayIcon::ActivationReason r) {
    // Many Linux notification areas report a single click only, so it opens the window too.
    if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger)
      trayapp_Command(app, TRAY_CMD_STATUS);
  });
  // The window must exist before trayapp_AddIcon is called, because that shows it when the icon
  // cannot be placed.
  app.status = new TrayStatusWindow([&app](int n) { trayapp_StatusCommand(app, n); });
  trayapp_Refresh(app);
  // With the setting off, the program runs without an icon until a message from the service asks
  // for one.
  if (app.settings.bShowAgentUI && !app.icon->icon().isNull()) trayapp_AddIcon(app);
  kst_ignore(ep_Create(TRAY_WINDOW_CLASS, &app.endpoint, PrtScope::User),
             "without it only the installer's close request is lost; the instance lock holds");
  // Subscribe before the first tick: only log lines are kept for a UI that connects later.
  AgentUIIsConnected();
  // Sent last, so that this program is already subscribed when the service reacts to it.
  Ask(TRAY_MSG_LOGON);
}

void trayapp_Destroy(TrayApp& app) {
  app.timer.stop();
  if (app.bIconShown && app.icon) app.icon->hide();
  // Deleting an entry whose dialog is already gone does nothing, as the pointer is null then.
  for (auto& d : app.reboots) delete d.data();
  app.reboots.clear();
  delete app.info.data();
  // QSystemTrayIcon does not own its context menu, so the menu is deleted separately, and only
  // after the icon that refers to it.
  delete app.icon;
  app.icon = nullptr;
  delete app.menu;
  app.menu = nullptr;
  delete app.status;
  app.status = nullptr;
  app.endpoint.reset();
}

void trayapp_Refresh(TrayApp& app) {
  app.bServiceRunning = trayagent_IsRunning();
  if (app.status) app.status->Refresh(app.bServiceRunning);
}

void trayapp_AddIcon(TrayApp& app) {
  if (app.pfnTrayAvailable() && !app.icon->icon().isNull()) {
    app.icon->show();
    app.bIconShown = true;
    app.bAddIconFailed = false;
    return;
  }
  // Without an icon nothing could bring a hidden window back, so the window is shown at once and
  // its button 2 ends the program instead of hiding it (see trayapp_StatusCommand).
  app.bAddIconFailed = true;
  trayapp_Command(app, TRAY_CMD_STATUS);
}

void trayapp_RemoveIcon(TrayApp& app) {
  app.icon->hide();
  app.bIconShown = false;
  app.status->hide();
}

// traymsg_Decide picks the action from the number, the text and whether the icon is shown; this
// function only carries it out. A log line gets the time it is handled here, not a time from the
// service.
void trayapp_HandleMessage(TrayApp& app, uint32_t nNumber, const QString& text) {
  TrayMsg m = traymsg_Decide(nNumber, text.toStdWString(), app.bIconShown);
  switch (m.action) {
    case TrayMsgAction::AddLine:
      if (app.status) traylog_AddLine(app.status->LogList(), text, QDateTime::currentDateTime());
      break;
    case TrayMsgAction::AddIcon:
      trayapp_AddIcon(app);
      break;
    case TrayMsgAction::RemoveIcon:
      trayapp_RemoveIcon(app);
      break;
    case TrayMsgAction::ShowRebootOffer:
      ShowRebootOffer(app, m.nOfferId, m.nSeconds);
      break;
    case TrayMsgAction::WithdrawRebootOffer:
      WithdrawRebootOffer(app, m.nOfferId);
      break;
    case TrayMsgAction::None:
      break;
  }
}

void trayapp_Tick(TrayApp& app) {
  // A wait of 0 only polls, so the user interface is never held up. The close request comes first,
  // and messages still queued are then left unread.
  if (app.endpoint && sync_Wait(ep_CloseEvent(app.endpoint.get()), 0) == SYNC_WAIT_OBJECT_0) {
    Quit(app);
    return;
  }
  // A hidden window is not refreshed; TRAY_CMD_STATUS refreshes it before showing it.
  if (app.status && app.status->isVisible()) trayapp_Refresh(app);
  std::wstring buf(TRAY_TEXT_CHARS, L'\0');
  for (;;) {
    // The size is set anew on each round because the call receives it by pointer and may change
    // it, while the buffer is shared by all rounds.
    uint32_t number = 0, size = TRAY_TEXT_CHARS;
    int more = 0;
    if (!AgentUIGetMessage(&number, buf.data(), &size, &more)) break;
    trayapp_HandleMessage(app, number, QString::fromWCharArray(buf.c_str()));
    // All waiting messages are handled in one tick, so a burst does not trickle out at one message
    // per interval.
    if (!more) break;
  }
}

bool trayapp_SaveLogTo(TrayApp& app, const QString& path) {
  // Override cursors are stacked, so this one needs its matching restore, whether or not the file
  // could be saved.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  bool ok = traylog_Save(app.status->LogList(), path.toStdString());
  QApplication::restoreOverrideCursor();
  return ok;
}

void trayapp_Command(TrayApp& app, int nCommand) {
  switch (nCommand) {
    case TRAY_CMD_STATUS:
      trayapp_Refresh(app);
      app.status->show();
      // show() alone leaves a minimized window minimized; showNormal() restores it.
      app.status->showNormal();
      app.status->raise();
      app.status->activateWindow();
      break;
    case TRAY_CMD_EXIT: {
      std::unique_ptr<QDialog> d(traydlg_MakeExit());
      int r = d->exec();
      // Any other result, closing the dialog included, leaves the tray program running.
      if (r != 6) break;
      auto* stop = d->findChild<QCheckBox*>("ctl1026");
      // The stop is requested before Quit and does not wait for the agent to end. Without a ticked
      // box the agent keeps running after the tray is gone.
      if (stop && stop->isChecked()) kst_ignore(trayagent_Stop(), "the next refresh shows the agent's state");
      Quit(app);
      break;
    }
    case TRAY_CMD_INFORMATION: {
      if (app.info) {
        app.info->raise();
        app.info->activateWindow();
        break;
      }
      QDialog* d = traydlg_MakeInfo(traydlg_ReadInfo(app.settings));
      // exec() runs an event loop of its own, so the menu and the ticks stay alive. The pointer is
      // stored first so that a second request finds the open dialog and raises it instead of
      // opening another.
      app.info = d;
      d->exec();
      delete d;
      break;
    }
    case TRAY_CMD_VERSION: {
      // The settings are read again, so the dialog shows what is on disk now and not what was
      // there at start.
      app.settings = traysettings_Read(app.szDir);
      std::unique_ptr<QDialog> d(traydlg_MakeVersion(traydlg_VersionText(app.settings)));
      d->exec();
      break;
    }
    case TRAY_CMD_SAVE_LOG: {
      QString path = app.pfnAskSavePath(trayres_Text(AGENTRES_STR_SAVE_TITLE),
                                        QString::fromStdString(app.szDir),
                                        traylog_QtFilter(trayres_Text(AGENTRES_STR_SAVE_FILTER)),
                                        trayres_Text(AGENTRES_STR_SAVE_EXTENSION));
      if (!path.isEmpty()) trayapp_SaveLogTo(app, path);
      break;
    }
    default:
      break;
  }
}

void trayapp_StatusCommand(TrayApp& app, int nControl) {
  switch (nControl) {
    case 2:
      if (app.bAddIconFailed) Quit(app);
      else app.status->hide();
      break;
    case 3:
      trayapp_Command(app, TRAY_CMD_INFORMATION);
      break;
    case 9:
      trayapp_Command(app, TRAY_CMD_SAVE_LOG);
      break;
    case 1021:
      app.status->LogList()->clear();
      break;
    case TRAY_CTL_SEND_PROPS:
    case TRAY_CTL_CHECK_IN:
    case TRAY_CTL_ENFORCE:
      Ask(traycmd_ServiceRequest(nControl));
      break;
    case 5:
      // Both buttons go off before the request, so a second click cannot send another while the
      // agent is changing state. Nothing here turns them on again.
      app.status->Button(5)->setEnabled(false);
      app.status->Button(7)->setEnabled(false);
      kst_ignore(trayagent_Start(app.szDir), "the next refresh shows the agent's state");
      break;
    case 7:
      app.status->Button(5)->setEnabled(false);
      app.status->Button(7)->setEnabled(false);
      kst_ignore(trayagent_Stop(), "the next refresh shows the agent's state");
      break;
    default:
      break;
  }
}
