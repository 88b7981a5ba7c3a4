// Unpacking into a directory, all or nothing as far as names go: every name and every target
// path is checked before the first byte is written; files are then written into a staging
// folder inside the directory and renamed into place once all are complete.
#include "common/text.h"
#include "libs/spipe/package_internal.h"
#include "platform/file.h"

namespace {

// No existing part of the target may be a symbolic link (it would lead outside the
// directory), a file where a folder is needed, or a folder where the file goes.
bool TargetIsSafe(const std::string& root, const std::string& name) {
  std::string cur = root;
  size_t pos = 0;
  for (;;) {
    size_t slash = name.find('/', pos);
    bool last = slash == std::string::npos;
    cur += "/" + name.substr(pos, last ? std::string::npos : slash - pos);
    PFileKind kind = pfile_KindOf(cur, false);
    if (kind == PFileKind::None) return true;
    if (kind == PFileKind::Link) return last;  // renaming over a link replaces the link
    if (last) return kind != PFileKind::Directory;
    if (kind != PFileKind::Directory) return false;
    pos = slash + 1;
  }
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

KstStatus Unpack(const SpkgPackage* p, std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  spkg::NameSet names;
  for (const spkg::File& f : p->files) {
    std::string norm;
    if (kst_failed(qvSPKG_NormaliseName(f.sName, &norm)) || norm != f.sName || names.Clashes(norm))
      return KST_E_INVALID_ARG;
    names.Add(norm);
  }
  PFileKind rootKind = pfile_KindOf(root, true);
  if (rootKind != PFileKind::None && rootKind != PFileKind::Directory) return KST_E_INVALID_ARG;
  for (const spkg::File& f : p->files)
    if (!TargetIsSafe(root, f.sName)) return KST_E_ACCESS_DENIED;
  if (pfile_CreateDirs(root) != KST_OK) return KST_E_FAIL;
  if (p->files.empty()) return KST_OK;
  std::string stage;
  for (int attempt = 0; attempt < 8 && stage.empty(); ++attempt) {
    std::string candidate = root + "/.kstunpack-" + spkg::RandomTag();
    if (pfile_CreateDir(candidate) == KST_OK) stage = candidate;
  }
  if (stage.empty()) return KST_E_FAIL;

  KstStatus st = KST_OK;
  std::vector<uint8_t> buffer;
  for (size_t i = 0; i < p->files.size() && st == KST_OK; ++i)
    st = spkg::CopyContentTo(p->files[i], stage + "/" + std::to_string(i), &buffer);
  for (size_t i = 0; i < p->files.size() && st == KST_OK; ++i) {
    std::string target = root + "/" + p->files[i].sName;
    if (pfile_CreateDirs(ParentOf(target)) != KST_OK ||
        pfile_Move(stage + "/" + std::to_string(i), target, true) != KST_OK)
      st = KST_E_FAIL;
  }
  kst_ignore(pfile_DeleteTree(stage), "the result reported is the unpacking's");
  return st;
}

}  // namespace

KstStatus qvSPKG_UnpackA(const SpkgPackage* package, const std::string& directory, uint32_t flag) {
  if (!package || directory.empty() || flag != 0) return KST_E_INVALID_ARG;
  try {
    return Unpack(package, directory);
  } catch (const std::exception&) {
    return KST_E_FAIL;
  }
}

KstStatus qvSPKG_Unpack(const SpkgPackage* package, const wchar_t* directory, uint32_t flag) {
  if (!directory) return KST_E_INVALID_ARG;
  try {
    return qvSPKG_UnpackA(package, text_WideToUtf8(directory), flag);
  } catch (const std::exception&) {
    return KST_E_FAIL;
  }
}
