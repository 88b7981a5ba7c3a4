// The tray program's texts and icons: the resource library agentres.so, loaded from the
// program's directory at start, looked up by number. The GUI thread calls these.
#pragma once
#include <cstdint>
#include <string>

#include <QIcon>
#include <QPixmap>
#include <QString>

#include "common/status.h"

// Loads agentres.so from dir. KST_OK, or the loader's failure (the program then ends with 0).
KstStatus trayres_Load(const std::string& dir);
void trayres_Free();

// The text of string n; empty when the library has no such string or is not loaded.
QString trayres_Text(uint32_t n);
// Icon n of the library; a null pixmap when it has none.
QPixmap trayres_Pixmap(uint32_t n);
QIcon trayres_Icon(uint32_t n);
