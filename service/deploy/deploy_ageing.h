// The two start-up steps of deployment: downloaded package directories age by one start of the
// service each ("MaxReboots" of their "Install.pkg"), and the history's counters, event bits
// and statuses start afresh, so failed products are tried and reported again.
#pragma once
#include "common/status.h"

// Every folder of AgentDB/Data: with "MaxReboots" (section "Install" of its "Install.pkg";
// 0 when it has none) above 0 the value drops by one, else the folder is deleted and the
// product's "SoftwareRequestStatus" becomes 3. Links are passed over. Always KST_OK.
KstStatus deploy_AgePackages();
// In every section of the history file: "InstallRetryNum" 0, "UseLocalPackage" 0,
// "EventMask" 0, "SoftwareRequestStatus" 3. Always KST_OK.
KstStatus deploy_ResetHistory();
