// Private to the machine getters (machine*.cc): the current facts source and the facts kept
// once per process until qrvmcomn_UnInitNetAPI or a new source.
#pragma once
#include "libs/comn/machine.h"

const QrvmFactsSource& machine_internal_Source();
KstStatus machine_internal_Cpu(MachineCpuInfo* out);
KstStatus machine_internal_Os(MachineOsInfo* out);
