// POSIX backend of platform/eventlog.h: the journal through sd_journal_sendv (fields passed
// as whole buffers, so nothing in the text is interpreted; libsystemd loaded on the first
// event), or a plain file by setting.
#include <fcntl.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/text.h"
#include "platform/eventlog.h"
#include "platform/posix/syscall_table.h"
#include "platform/posix/systemd_posix.h"

namespace {

int priority_of(EventLogKind k) {
  switch (k) {
    case EventLogKind::kError: return LOG_ERR;
    case EventLogKind::kWarning: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

const char* kind_name(EventLogKind k) {
  switch (k) {
    case EventLogKind::kError: return "error";
    case EventLogKind::kWarning: return "warning";
    default: return "information";
  }
}

KstStatus from_errno(int e) { return psys_StatusFromErrno(e); }

// Appends one line of UTC time, source, kind and text, creating the file if needed. It is opened
// anew for each event, so no descriptor is kept between calls.
KstStatus write_file(const char* path, std::string_view source, EventLogKind kind, std::string_view text) {
  char stamp[32];
  time_t now = ::time(nullptr);
  struct tm utc;
  ::gmtime_r(&now, &utc);
  ::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line = stamp;
  line += ' ';
  line += source;
  line += ' ';
  line += kind_name(kind);
  line += ": ";
  line += text;
  // Control characters become spaces, so text with line breaks cannot look like several events:
  // "a\nb" is written as "a b". The cast to unsigned keeps bytes from 0x80 up, and with them UTF-8
  // text, unchanged.
  for (size_t i = 0; i < line.size(); ++i)
    if (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7f) line[i] = ' ';
  line += '\n';
  PHandle owner(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  if (!owner.valid()) return from_errno(errno);
  const int fd = psys_Fd(owner);
  // One write per event: O_APPEND keeps lines of several writers whole.
  ssize_t w;
  do w = ::write(fd, line.data(), line.size());
  while (w < 0 && errno == EINTR);
  int e = errno;
  // A short write sets no errno, so it is reported as EIO. The rest is not written afterwards,
  // since another writer's line could already stand between the two parts.
  if (w != static_cast<ssize_t>(line.size())) return from_errno(w < 0 ? e : EIO);
  return KST_OK;
}

}  // namespace

// An empty source is refused for either destination. The environment is read on each call, and an
// empty KST_EVENTLOG_FILE counts as unset.
KstStatus eventlog_Write(std::string_view source, EventLogKind kind, std::string_view text) {
  if (source.empty()) return KST_E_INVALID_ARG;
  const char* file = std::getenv("KST_EVENTLOG_FILE");
  if (file && *file) return write_file(file, source, kind, text);

  std::string message = "MESSAGE=";
  message += text;
  std::string prio = "PRIORITY=" + std::to_string(priority_of(kind));
  std::string ident = "SYSLOG_IDENTIFIER=";
  ident += source;
  // The entries point into the three strings above, which must stay alive and unchanged until the
  // send returns.
  struct iovec iov[3] = {{message.data(), message.size()}, {prio.data(), prio.size()},
                         {ident.data(), ident.size()}};
  const PSystemd* sd = psystemd_Get();
  if (!sd) return KST_E_NOT_FOUND;
  int r = sd->journalSendv(iov, 3);
  // sd_journal_sendv returns a negative errno value instead of setting errno, hence the sign
  // change.
  return r < 0 ? from_errno(-r) : KST_OK;
}

KstStatus eventlog_Write(std::wstring_view source, EventLogKind kind, std::wstring_view text) {
  // The converted strings are temporaries that live until the end of this full expression, so the
  // views stay valid during the call.
  return eventlog_Write(std::string_view(text_WideToUtf8(source)), kind, std::string_view(text_WideToUtf8(text)));
}
