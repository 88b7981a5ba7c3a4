// POSIX backend of platform/idle.h: the access and change times of the terminal devices
// (updated by the kernel on input, the source `w` reads) and of the evdev devices.
#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "platform/idle.h"

namespace {

void newest_in(const char* dir, const char* prefix, bool* found, int64_t* stamp) {
  DIR* d = opendir(dir);
  if (!d) return;
  const std::string p(prefix);
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, p.size(), p) != 0 || name == "." || name == "..") continue;
    if (p.empty() && (name == "ptmx" || name[0] == '.')) continue;
    struct stat st{};
    if (stat((std::string(dir) + "/" + name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    *found = true;
    const int64_t t = st.st_atime > st.st_mtime ? st.st_atime : st.st_mtime;
    if (t > *stamp) *stamp = t;
  }
  closedir(d);
}

}  // namespace

bool pidle_InputStamp(int64_t* stamp) {
  bool found = false;
  int64_t newest = 0;
  newest_in("/dev/pts", "", &found, &newest);
  newest_in("/dev", "tty", &found, &newest);
  newest_in("/dev/input", "event", &found, &newest);
  if (!found) return false;
  *stamp = newest;
  return true;
}
