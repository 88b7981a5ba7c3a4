#!/usr/bin/env bash
# Only platform/ may include operating-system headers or make file calls; everything else
# goes through it.
# Usage: check_layering.sh [ROOT] (default: this repository).
cd "${1:-$(dirname "$0")/..}"
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(unistd\.h|fcntl\.h|dlfcn\.h|pthread\.h|semaphore\.h|signal\.h|poll\.h|spawn\.h|dirent\.h|pwd\.h|grp\.h|ifaddrs\.h|netdb\.h|termios\.h|syslog\.h|langinfo\.h|sys/[^>]*|netinet/[^>]*|arpa/[^>]*|net/[^>]*|linux/[^>]*|systemd/[^>]*|security/[^>]*|windows\.h|winsock2\.h)>'
# Test code may stand in for a peer with the system's own calls (a loopback proxy, a socket
# that never answers): *_test.cc and *_test_util.h are not checked. A library's Windows-only
# transport or listener lives in *_win32.cc files of its own, which the Windows build alone
# compiles. The Windows tray's view (tray/win32/tray_win32_*, ksttray_win32_main.cc) draws with
# the window system's own calls, as the Linux view does through Qt; what it asks of the system
# beyond its windows goes through platform/ all the same.
hits=$(grep -rEn --include='*.h' --include='*.cc' --include='*.cpp' "$pattern" \
  common libs service setup tray selfplugin tools server plugins 2>/dev/null | grep -v '_test\.cc:\|_test_util\.h:\|_win32\.cc:' |
  grep -v '^tray/win32/\(tray_win32_[a-z]*\|ksttray_win32_main\)\.\(h\|cc\):')
# Calls of the C library that are POSIX only (the Windows backend has other names for them).
calls=$(grep -rEn --include='*.h' --include='*.cc' --include='*.cpp' \
  '\b(localtime_r|gmtime_r|nl_langinfo|setenv|unsetenv|mkdtemp|mkstemp|getpid|fork)\s*\(' \
  common libs service setup tray selfplugin tools server plugins 2>/dev/null | grep -v '_test\.cc:\|_test_util\.h:\|test_env\.h:\|testsupport')
# File work outside platform/ goes through platform/file.h (UTF-8 paths, the backend's call
# table): no C stdio file calls, no std::filesystem, no file streams (platform/file_streambuf.h
# puts a standard stream over a platform file). Tests may use them for their temporary
# folders. The reference server (server/) is a Linux-only development peer and is not checked.
files=$(grep -rEn --include='*.h' --include='*.cc' --include='*.cpp' \
  '\b(fopen|freopen|fdopen|tmpfile)\s*\(|std::filesystem|<filesystem>|<fstream>|std::(w?)(i|o)?fstream\b|std::(w?)filebuf\b' \
  common libs service setup tray selfplugin tools plugins 2>/dev/null | grep -v '_test\.cc:\|_test_util\.h:\|test_env\.h:\|testsupport')
# Inside platform/: descriptors are closed only by their owner type, and the public headers
# hold no raw descriptor (a backend fills an opaque PHandle).
closes=$(grep -rEn '(::|\b)close\s*\(' platform/posix 2>/dev/null | grep -v '^platform/posix/syscall_handle\.cc:\|^platform/posix/file_stream_posix\.cc:.*::close(fd)\|//')
closes="$closes
$(grep -rEn '(::|\b)CloseHandle\s*\(' platform/win32 2>/dev/null | grep -v '^platform/win32/syscall_handle\.cc:\|//')"
rawfd=$(grep -En '\bint\s+(fd|[a-z]*Fd)\b' platform/*.h 2>/dev/null)
# The service core's files call each other in one direction only: a file (its .cc and .h
# together) that includes another core header depends on it, and those dependencies have no
# loop (what a lower file needs from a higher one is passed in).
coreloop=$(for f in service/core/*.cc service/core/*.h; do
  case "$f" in *_test.cc|*_test_util.h) continue ;; esac
  [ -f "$f" ] || continue
  m=$(basename "${f%.*}")
  sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"service/core/\([^"]*\)\.h".*|\1|p' "$f" |
    while read -r dep; do [ "$dep" != "$m" ] && echo "$m $dep"; done
done | tsort 2>&1 >/dev/null | sed 's/^/service\/core include loop: /')
hits=$(printf '%s\n%s\n%s\n%s\n%s\n%s' "$hits" "$calls" "$files" "$closes" "$rawfd" "$coreloop" | sed '/^$/d')
if [ -n "$hits" ]; then
  echo "operating-system headers, POSIX-only or file calls outside platform/, bare closes or raw descriptors in platform/, or a loop among service/core's files:"
  echo "$hits"
  exit 1
fi
echo "layering ok"
