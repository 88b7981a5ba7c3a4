// What the system's converter (uaconv_posix.cc, uaconv_win32.cc) gives the portable part.
#pragma once

// True when 8-bit text of the system code page can be converted (InitUAConv's check).
bool uaconv_SystemConverterReady();
