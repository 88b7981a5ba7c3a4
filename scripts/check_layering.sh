#!/usr/bin/env bash
# Only platform/ may include operating-system headers; everything else goes through it.
cd "$(dirname "$0")/.."
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(unistd\.h|fcntl\.h|dlfcn\.h|pthread\.h|semaphore\.h|signal\.h|poll\.h|spawn\.h|dirent\.h|pwd\.h|grp\.h|ifaddrs\.h|netdb\.h|termios\.h|syslog\.h|langinfo\.h|sys/[^>]*|netinet/[^>]*|arpa/[^>]*|net/[^>]*|linux/[^>]*|systemd/[^>]*|security/[^>]*|windows\.h|winsock2\.h)>'
hits=$(grep -rEn --include='*.h' --include='*.cc' --include='*.cpp' "$pattern" \
  common libs service setup tray selfplugin tools server plugins 2>/dev/null)
# Calls of the C library that are POSIX only (the Windows backend has other names for them).
calls=$(grep -rEn --include='*.h' --include='*.cc' --include='*.cpp' \
  '\b(localtime_r|gmtime_r|nl_langinfo|setenv|unsetenv|mkdtemp|mkstemp|getpid|fork)\s*\(' \
  common libs service setup tray selfplugin tools server plugins 2>/dev/null | grep -v '_test\.cc:\|_test_util\.h:\|test_env\.h:\|testsupport')
hits=$(printf '%s\n%s' "$hits" "$calls" | sed '/^$/d')
if [ -n "$hits" ]; then
  echo "operating-system headers or POSIX-only calls outside platform/:"
  echo "$hits"
  exit 1
fi
echo "layering ok"
