/* The FMI 2.0 co-simulation interface as tarn uses it: the types, status
   values and callbacks, and the functions an FMU exports, with the names and
   types the standard publishes. An FMU built by tarn (its test fixtures, the
   examples) defines these functions with TARN_FMI_EXPORT; the FMU library
   takes the types of its function pointers from these declarations. The
   model-exchange functions are left out: tarn runs co-simulation FMUs only.
   C, so that FMUs can be written in plain C. */
#ifndef TARN_FMI2_H
#define TARN_FMI2_H

#include <stddef.h>

#include "tarn/fmi_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Types ("default" platform types) ---------------------------------- */

typedef void* fmi2Component;            /* an FMU instance */
typedef void* fmi2ComponentEnvironment; /* the importer's, handed back to its callbacks */
typedef void* fmi2FMUstate;
/* References are numbered per base type, so the same number may name one Real and a different
   Integer; the getter or setter called decides which variable is meant. Keep the type beside the
   reference. */
typedef unsigned int fmi2ValueReference;
typedef double fmi2Real;
typedef int fmi2Integer;
/* An int, not C's bool: an array of bool cannot be passed as fmi2Boolean values and has to be
   converted element by element. */
typedef int fmi2Boolean;
typedef char fmi2Char;
typedef const fmi2Char* fmi2String;
typedef char fmi2Byte;

#define fmi2True 1
#define fmi2False 0

/* What fmi2GetTypesPlatform answers for these types, and fmi2GetVersion. */
#define fmi2TypesPlatform "default"
#define fmi2Version "2.0"

/* Severity rises from fmi2OK, 0, to fmi2Fatal, 4, but fmi2Pending is 5 and means an unfinished
   step, not something worse than fatal. A test such as status > fmi2Warning must therefore deal
   with pending first. After fmi2Fatal no further call to the FMU is allowed, not even
   fmi2FreeInstance. */
typedef enum {
    fmi2OK,
    fmi2Warning,
    fmi2Discard,
    fmi2Error,
    fmi2Fatal,
    fmi2Pending
} fmi2Status;

/* fmi2ModelExchange is listed although its functions are not declared here, because it holds the
   value 0; without it fmi2CoSimulation would reach the FMU as 0 instead of 1. */
typedef enum {
    fmi2ModelExchange,
    fmi2CoSimulation
} fmi2Type;

/* The kind decides which getter answers it: fmi2DoStepStatus goes with fmi2GetStatus,
   fmi2PendingStatus with fmi2GetStringStatus, fmi2LastSuccessfulTime with fmi2GetRealStatus and
   fmi2Terminated with fmi2GetBooleanStatus. */
typedef enum {
    fmi2DoStepStatus,
    fmi2PendingStatus,
    fmi2LastSuccessfulTime,
    fmi2Terminated
} fmi2StatusKind;

/* ---- Callbacks the importer gives fmi2Instantiate ----------------------- */

/* message is a printf format; its arguments follow. */
typedef void (*fmi2CallbackLogger)(fmi2ComponentEnvironment componentEnvironment, fmi2String instanceName,
                                   fmi2Status status, fmi2String category, fmi2String message, ...);
/* Shaped like calloc: room for nobj objects of size bytes each, set to zero, or null on failure.
   The FMU gives the block back through freeMemory of the same struct, so the two must belong to
   one allocator. */
typedef void* (*fmi2CallbackAllocateMemory)(size_t nobj, size_t size);
typedef void (*fmi2CallbackFreeMemory)(void* obj);
typedef void (*fmi2StepFinished)(fmi2ComponentEnvironment componentEnvironment, fmi2Status status);

/* The FMU reads these fields by position, so their order is part of the binary interface. It may
   keep the pointer instead of copying the struct, so the importer keeps the struct alive and
   unchanged until the instance is freed. */
typedef struct {
    fmi2CallbackLogger logger;
    fmi2CallbackAllocateMemory allocateMemory;
    fmi2CallbackFreeMemory freeMemory;
    fmi2StepFinished stepFinished;
    fmi2ComponentEnvironment componentEnvironment;
} fmi2CallbackFunctions;

/* ---- Functions common to both interface types -------------------------- */

TARN_FMI_EXPORT const char* fmi2GetTypesPlatform(void);
TARN_FMI_EXPORT const char* fmi2GetVersion(void);
TARN_FMI_EXPORT fmi2Status fmi2SetDebugLogging(fmi2Component c, fmi2Boolean loggingOn, size_t nCategories,
                                               const fmi2String categories[]);

/* fmuResourceLocation is a URI (file:///...) of the unpacked resources. */
TARN_FMI_EXPORT fmi2Component fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                                              fmi2String fmuResourceLocation,
                                              const fmi2CallbackFunctions* functions, fmi2Boolean visible,
                                              fmi2Boolean loggingOn);
TARN_FMI_EXPORT void fmi2FreeInstance(fmi2Component c);

/* Called before fmi2EnterInitializationMode. tolerance and stopTime count only when their flag is
   true: with stopTimeDefined false, a stopTime of 0 means no stop time, not an end at 0. */
TARN_FMI_EXPORT fmi2Status fmi2SetupExperiment(fmi2Component c, fmi2Boolean toleranceDefined, fmi2Real tolerance,
                                               fmi2Real startTime, fmi2Boolean stopTimeDefined, fmi2Real stopTime);
TARN_FMI_EXPORT fmi2Status fmi2EnterInitializationMode(fmi2Component c);
TARN_FMI_EXPORT fmi2Status fmi2ExitInitializationMode(fmi2Component c);
TARN_FMI_EXPORT fmi2Status fmi2Terminate(fmi2Component c);
/* Takes the instance back to its state just after fmi2Instantiate, so start values set earlier are
   lost, and fmi2SetupExperiment and the initialization calls come again before the next step. */
TARN_FMI_EXPORT fmi2Status fmi2Reset(fmi2Component c);

/* vr and value run in parallel: with vr = {7, 3}, value[0] receives variable 7 and value[1]
   variable 3. Variables are scalars here, so nvr is the length of both arrays. */
TARN_FMI_EXPORT fmi2Status fmi2GetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]);
TARN_FMI_EXPORT fmi2Status fmi2GetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                          fmi2Integer value[]);
TARN_FMI_EXPORT fmi2Status fmi2GetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                          fmi2Boolean value[]);
/* The pointers written to value belong to the FMU and may go stale at the next call into it, so
   copy the characters at once. */
TARN_FMI_EXPORT fmi2Status fmi2GetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                         fmi2String value[]);

TARN_FMI_EXPORT fmi2Status fmi2SetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                       const fmi2Real value[]);
TARN_FMI_EXPORT fmi2Status fmi2SetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                          const fmi2Integer value[]);
TARN_FMI_EXPORT fmi2Status fmi2SetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                          const fmi2Boolean value[]);
TARN_FMI_EXPORT fmi2Status fmi2SetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                         const fmi2String value[]);

/* *FMUstate is read as well as written: null asks for a new state, while a state obtained earlier
   is overwritten and reused. An uninitialised pointer here would be taken for such a state. */
TARN_FMI_EXPORT fmi2Status fmi2GetFMUstate(fmi2Component c, fmi2FMUstate* FMUstate);
TARN_FMI_EXPORT fmi2Status fmi2SetFMUstate(fmi2Component c, fmi2FMUstate FMUstate);
TARN_FMI_EXPORT fmi2Status fmi2FreeFMUstate(fmi2Component c, fmi2FMUstate* FMUstate);
TARN_FMI_EXPORT fmi2Status fmi2SerializedFMUstateSize(fmi2Component c, fmi2FMUstate FMUstate, size_t* size);
/* The caller owns the buffer and takes its size from fmi2SerializedFMUstateSize for the same
   state. */
TARN_FMI_EXPORT fmi2Status fmi2SerializeFMUstate(fmi2Component c, fmi2FMUstate FMUstate, fmi2Byte serializedState[],
                                                 size_t size);
/* Only rebuilds a state object from the bytes; the instance does not change until fmi2SetFMUstate
   is called with it. */
TARN_FMI_EXPORT fmi2Status fmi2DeSerializeFMUstate(fmi2Component c, const fmi2Byte serializedState[], size_t size,
                                                   fmi2FMUstate* FMUstate);

/* Computes the Jacobian of the unknowns by the knowns times dvKnown. For y = 2a + 3b and dvKnown =
   {1, 10}, dvUnknown is {32}. */
TARN_FMI_EXPORT fmi2Status fmi2GetDirectionalDerivative(fmi2Component c, const fmi2ValueReference vUnknown_ref[],
                                                        size_t nUnknown, const fmi2ValueReference vKnown_ref[],
                                                        size_t nKnown, const fmi2Real dvKnown[],
                                                        fmi2Real dvUnknown[]);

/* ---- Co-simulation ------------------------------------------------------ */

TARN_FMI_EXPORT fmi2Status fmi2SetRealInputDerivatives(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                                       const fmi2Integer order[], const fmi2Real value[]);
TARN_FMI_EXPORT fmi2Status fmi2GetRealOutputDerivatives(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                                        const fmi2Integer order[], fmi2Real value[]);

/* Advances from currentCommunicationPoint by communicationStepSize, and each step starts where the
   last one ended: 0.1 with 0.02 is followed by a step from 0.12. A true last argument promises
   that no state from before the current point will be restored, so the FMU may drop what it kept
   for that. */
TARN_FMI_EXPORT fmi2Status fmi2DoStep(fmi2Component c, fmi2Real currentCommunicationPoint,
                                      fmi2Real communicationStepSize, fmi2Boolean noSetFMUStatePriorToCurrentPoint);
/* Valid only while a step that answered fmi2Pending is still running. */
TARN_FMI_EXPORT fmi2Status fmi2CancelStep(fmi2Component c);

TARN_FMI_EXPORT fmi2Status fmi2GetStatus(fmi2Component c, const fmi2StatusKind s, fmi2Status* value);
TARN_FMI_EXPORT fmi2Status fmi2GetRealStatus(fmi2Component c, const fmi2StatusKind s, fmi2Real* value);
TARN_FMI_EXPORT fmi2Status fmi2GetIntegerStatus(fmi2Component c, const fmi2StatusKind s, fmi2Integer* value);
TARN_FMI_EXPORT fmi2Status fmi2GetBooleanStatus(fmi2Component c, const fmi2StatusKind s, fmi2Boolean* value);
TARN_FMI_EXPORT fmi2Status fmi2GetStringStatus(fmi2Component c, const fmi2StatusKind s, fmi2String* value);

#ifdef __cplusplus
}
#endif

#endif
