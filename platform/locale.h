// The character set of the program's locale (the system code page of 8-bit text).
#pragma once

// The locale's charset name as the C library reports it after the program's setlocale, e.g.
// "UTF-8", "ISO-8859-1", or "ANSI_X3.4-1968" for the C locale. Never null.
const char* plocale_CodesetName();
