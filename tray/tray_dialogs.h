// The three small dialogs: information (109: controls 1017 computer, 1002 user, 1019 agent
// GUID, 1023 property refresh and 1022 network message interval in whole minutes), version
// (108: control 1027) and the exit confirmation (118: check box 1026, buttons 6 yes, 7 no).
// Each is built hidden; the caller runs it. Control object names are "ctl" and the number.
#pragma once
#include <string>

#include <QDialog>

#include "tray/tray_settings.h"

struct TrayInfo {
  std::wstring szComputerName, szUserName, szAgentGuid;
  int32_t nPropsRefreshMinutes = 0, nNetMsgMinutes = 0;
};
// What the information dialog shows, read now.
TrayInfo traydlg_ReadInfo(const TraySettings& settings);

QDialog* traydlg_MakeInfo(const TrayInfo& info, QWidget* parent = nullptr);
// The version text: the agent's plugin entry's "Version", or string 124.
QString traydlg_VersionText(const TraySettings& settings);
QDialog* traydlg_MakeVersion(const QString& version, QWidget* parent = nullptr);
// Ends with 6 (yes) or 7 (no; the frame's close gives 0, also a no); the check box is the child "ctl1026".
QDialog* traydlg_MakeExit(QWidget* parent = nullptr);
