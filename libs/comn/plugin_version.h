// The version stamp of a plugin or library: KST_PLUGIN_VERSION("1.2.3.4") at namespace scope
// in one source file of a shared library (or program) puts the version text into the ELF note
// section ".note.kst.version" (owner "KST", type 1; in a Windows PE image the section ".kstver"),
// which qrvmcomn_GetFileResourceVersionStamp and ...StringVersionStamp (libs/comn/misc.h) read
// from the file without loading it.
// Use it once per linked file; the text is "major.minor.build.revision" (docs/plugin-version.md).
#pragma once
#include <cstdint>

#define KST_VERSION_NOTE_OWNER "KST"
#define KST_VERSION_NOTE_TYPE 1u
#define KST_VERSION_NOTE_SECTION ".note.kst.version"
// A Windows image keeps section names of at most 8 bytes: there the same note sits in a section
// of this name.
#define KST_VERSION_PE_SECTION ".kstver"

// The note layout: three 32-bit words, then the owner name and the text, each padded to 4.
template <unsigned long N>
struct KstVersionNote {
  uint32_t nNameSize;
  uint32_t nDescSize;
  uint32_t nType;
  char szName[4];
  char szDesc[(N + 3) & ~3ul];
};

#if defined(_WIN32)
#define KST_VERSION_SECTION_OF_FILE KST_VERSION_PE_SECTION
#else
#define KST_VERSION_SECTION_OF_FILE KST_VERSION_NOTE_SECTION
#endif

#define KST_PLUGIN_VERSION(text)                                                     \
  __attribute__((section(KST_VERSION_SECTION_OF_FILE), used, aligned(4)))           \
  static const KstVersionNote<sizeof(text)> kst_plugin_version_note = {             \
      sizeof(KST_VERSION_NOTE_OWNER), sizeof(text), KST_VERSION_NOTE_TYPE,           \
      KST_VERSION_NOTE_OWNER, text}
