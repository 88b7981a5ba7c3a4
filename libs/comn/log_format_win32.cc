// The formatting locale on Windows: the C run-time reads 8-bit %s arguments of a wide format
// by the program's C locale as it stands (in the "C" locale byte by byte), so nothing is set.
#include "libs/comn/log_format_locale.h"

LogFormatLocale::LogFormatLocale() {}
LogFormatLocale::~LogFormatLocale() {}
