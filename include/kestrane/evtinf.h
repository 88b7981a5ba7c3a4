/* Reporting an event to the Kestrane agent from another program: ksevtinf.so (installed in the
 * agent's directory) writes one event file in the agent's event folder and wakes the agent's
 * event trigger, which sends it to the management server within seconds when the agent's
 * policy allows it, else with the next contact. Plain C; link with -l:ksevtinf.so or load it
 * with dlopen. On Windows the library is ksevtinf.dll: link with its import library
 * (ksevtinf.dll.a) or load it with LoadLibrary. Any thread may call; calls of several processes
 * are ordered by the library.
 *
 * Texts are UTF-8 (the system code page; on Windows the ANSI code page) in the A form and wide in the W form; description
 * and parameters may be empty but not null. The result is 0 when the event file is in place,
 * negative otherwise (0x80000008 for a general failure, 0x80070002 when the agent's directory
 * is not known). agent_dir may be null: the agent's directory is then taken from its registry
 * entry ("Installed Path"), else the directory that holds this library.
 */
#ifndef KESTRANE_EVTINF_H
#define KESTRANE_EVTINF_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(KSEVTINF_BUILD)
#define KSEVTINF_EXPORT __declspec(dllexport)
#elif defined(_WIN32)
#define KSEVTINF_EXPORT __declspec(dllimport)
#else
#define KSEVTINF_EXPORT __attribute__((visibility("default")))
#endif

KSEVTINF_EXPORT int32_t KsEvtInf_ReportEventA(const char* agent_dir, int32_t event_id,
                                              int32_t severity, const char* description,
                                              const char* parameters);
KSEVTINF_EXPORT int32_t KsEvtInf_ReportEventW(const wchar_t* agent_dir, int32_t event_id,
                                              int32_t severity, const wchar_t* description,
                                              const wchar_t* parameters);

#ifdef __cplusplus
}
#endif

#endif /* KESTRANE_EVTINF_H */
