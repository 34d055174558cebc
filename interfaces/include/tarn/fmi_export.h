/* How an FMU built by tarn exports the FMI functions: a translation unit
   that defines them defines TARN_FMI_BUILDING_FMU first, so that they leave
   the shared library by name; everywhere else the declarations are plain. */
#ifndef TARN_FMI_EXPORT_H
#define TARN_FMI_EXPORT_H

#if !defined(TARN_FMI_BUILDING_FMU)
#define TARN_FMI_EXPORT
#elif defined(_WIN32)
#define TARN_FMI_EXPORT __declspec(dllexport)
#else
#define TARN_FMI_EXPORT __attribute__((visibility("default")))
#endif

#endif
