// Unpacking into a directory, all or nothing as far as names go: every name and every target
// path is checked before the first byte is written; files are then written into a staging
// folder inside the directory and renamed into place once all are complete.
#include <filesystem>

#include "common/text.h"
#include "libs/spipe/package_internal.h"

namespace fs = std::filesystem;

namespace {

// No existing part of the target may be a symbolic link (it would lead outside the
// directory), a file where a folder is needed, or a folder where the file goes.
bool TargetIsSafe(const fs::path& root, const std::string& name) {
  fs::path cur = root;
  fs::path rel(name);
  auto last = std::prev(rel.end());
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    cur /= *it;
    std::error_code ec;
    fs::file_status st = fs::symlink_status(cur, ec);
    if (ec || !fs::exists(st)) return !ec || ec == std::errc::no_such_file_or_directory;
    if (fs::is_symlink(st)) return it == last;  // renaming over a link replaces the link
    if (it == last) return !fs::is_directory(st);
    if (!fs::is_directory(st)) return false;
  }
  return true;
}

KstStatus Unpack(const SpkgPackage* p, const fs::path& root) {
  spkg::NameSet names;
  for (const spkg::File& f : p->files) {
    std::string norm;
    if (kst_failed(qvSPKG_NormaliseName(f.sName, &norm)) || norm != f.sName || names.Clashes(norm))
      return KST_E_INVALID_ARG;
    names.Add(norm);
  }
  std::error_code ec;
  if (fs::exists(root, ec) ? !fs::is_directory(root, ec) : (ec = {}, false)) return KST_E_INVALID_ARG;
  for (const spkg::File& f : p->files)
    if (!TargetIsSafe(root, f.sName)) return KST_E_ACCESS_DENIED;
  fs::create_directories(root, ec);
  if (ec) return KST_E_FAIL;
  if (p->files.empty()) return KST_OK;
  fs::path stage;
  for (int attempt = 0; attempt < 8 && stage.empty(); ++attempt) {
    fs::path candidate = root / (".kstunpack-" + spkg::RandomTag());
    if (fs::create_directory(candidate, ec) && !ec) stage = candidate;
  }
  if (stage.empty()) return KST_E_FAIL;

  KstStatus st = KST_OK;
  std::vector<uint8_t> buffer;
  for (size_t i = 0; i < p->files.size() && st == KST_OK; ++i)
    st = spkg::CopyContentTo(p->files[i], (stage / std::to_string(i)).string(), &buffer);
  for (size_t i = 0; i < p->files.size() && st == KST_OK; ++i) {
    fs::path target = root / p->files[i].sName;
    fs::create_directories(target.parent_path(), ec);
    if (!ec) fs::rename(stage / std::to_string(i), target, ec);
    if (ec) st = KST_E_FAIL;
  }
  fs::remove_all(stage, ec);
  return st;
}

}  // namespace

KstStatus qvSPKG_UnpackA(const SpkgPackage* package, const std::string& directory, uint32_t flag) {
  if (!package || directory.empty() || flag != 0) return KST_E_INVALID_ARG;
  try {
    return Unpack(package, fs::path(directory));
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
