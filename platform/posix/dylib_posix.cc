// POSIX backend of platform/dylib.h on dlopen. When dlopen fails the cause is found from the
// file itself (missing, unreadable, not an ELF file of our machine) and, for a file that is a
// proper library, from the loader's text (a dependency or a symbol missing).
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/dylib.h"
#include "platform/posix/syscall_table.h"

namespace {

// The identifying part of an ELF header: class, byte order and machine.
struct ElfKind {
  unsigned char cls = 0, data = 0;
  uint16_t machine = 0;
  bool operator==(const ElfKind&) const = default;
};

// -1: cannot open (errno set), 0: not an ELF file, 1: ELF, *kind filled.
int read_elf_kind(const char* path, ElfKind* kind) {
  PHandle owner(::open(path, O_RDONLY | O_CLOEXEC));
  if (!owner.valid()) return -1;
  const int fd = psys_Fd(owner);
  Elf64_Ehdr h;  // the fields read sit at the same offsets in the 32-bit header
  ssize_t n;
  do {
    n = ::read(fd, &h, sizeof h);
  } while (n < 0 && errno == EINTR);
  if (n < static_cast<ssize_t>(offsetof(Elf64_Ehdr, e_machine) + sizeof h.e_machine)) return 0;
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return 0;
  kind->cls = h.e_ident[EI_CLASS];
  kind->data = h.e_ident[EI_DATA];
  kind->machine = h.e_machine;
  return 1;
}

uint32_t classify_failure(const std::string& path, const std::string& text) {
  ElfKind kind, ours;
  int r = read_elf_kind(path.c_str(), &kind);
  if (r < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PDYLIB_ERROR_MOD_NOT_FOUND;
    if (errno == EACCES || errno == EPERM) return PDYLIB_ERROR_ACCESS_DENIED;
    if (errno == EISDIR) return PDYLIB_ERROR_BAD_EXE_FORMAT;
    return PDYLIB_ERROR_DLL_INIT_FAILED;
  }
  if (r == 0) return PDYLIB_ERROR_BAD_EXE_FORMAT;
  if (read_elf_kind("/proc/self/exe", &ours) == 1 && !(kind == ours)) return PDYLIB_ERROR_BAD_EXE_FORMAT;
  // The file is fine; the loader's text tells what it lacked.
  if (text.find("cannot open shared object file") != std::string::npos) return PDYLIB_ERROR_DLL_NOT_FOUND;
  if (text.find("undefined symbol") != std::string::npos) return PDYLIB_ERROR_PROC_NOT_FOUND;
  return PDYLIB_ERROR_DLL_INIT_FAILED;
}

KstStatus fail(uint32_t code, std::string text, PDylibError* err) {
  if (err) {
    err->nSystemError = code;
    err->text = std::move(text);
  }
  return pdylib_StatusOf(code);
}

}  // namespace

PDylib& PDylib::operator=(PDylib&& o) noexcept {
  if (this != &o) {
    pdylib_Free(*this);
    pHandle = o.pHandle;
    o.pHandle = nullptr;
  }
  return *this;
}

PDylib::~PDylib() { pdylib_Free(*this); }

KstStatus pdylib_Load(const std::string& path, PDylib* out, PDylibError* err) {
  pdylib_Free(*out);
  struct stat st;
  if (path.empty() || (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR) &&
                       path.find('/') != std::string::npos))
    return fail(PDYLIB_ERROR_MOD_NOT_FOUND, "library file not found: " + path, err);
  void* h = psys_dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    std::string text = e ? e : "dlopen failed";
    uint32_t code = classify_failure(path, text);
    return fail(code, std::move(text), err);
  }
  out->pHandle = h;
  return KST_OK;
}

KstStatus pdylib_Symbol(const PDylib& lib, const char* name, void** out, PDylibError* err) {
  *out = nullptr;
  if (!lib.pHandle || !name) return KST_E_INVALID_ARG;
  ::dlerror();  // clear, so a null symbol value is told apart from a missing one
  void* p = ::dlsym(lib.pHandle, name);
  if (const char* e = ::dlerror()) return fail(PDYLIB_ERROR_PROC_NOT_FOUND, e, err);
  *out = p;
  return KST_OK;
}

void pdylib_Free(PDylib& lib) {
  if (lib.pHandle) ::dlclose(lib.pHandle);
  lib.pHandle = nullptr;
}

KstStatus pdylib_PathOf(const void* address, std::string* out) {
  out->clear();
  Dl_info info{};
  if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname || !info.dli_fname[0]) return KST_E_NOT_FOUND;
  *out = info.dli_fname;
  return KST_OK;
}
