/* The FMI 3.0 co-simulation interface as tarn uses it: the types, status
   values and callbacks, and the functions an FMU exports, with the names and
   types the standard publishes. An FMU built by tarn defines these functions
   with TARN_FMI_EXPORT; the FMU library takes the types of its function
   pointers from these declarations. The model-exchange and
   scheduled-execution functions are left out: tarn runs co-simulation FMUs
   only. C, so that FMUs can be written in plain C. */
#ifndef TARN_FMI3_H
#define TARN_FMI3_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarn/fmi_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Types -------------------------------------------------------------- */

typedef void* fmi3Instance;            /* an FMU instance */
typedef void* fmi3InstanceEnvironment; /* the importer's, handed back to its callbacks */
typedef void* fmi3FMUState;
/* Unlike fmi2ValueReference, a reference here is unique across all types of one FMU, though the
   getter must still match the variable's type. */
typedef uint32_t fmi3ValueReference;
typedef float fmi3Float32;
typedef double fmi3Float64;
typedef int8_t fmi3Int8;
typedef uint8_t fmi3UInt8;
typedef int16_t fmi3Int16;
typedef uint16_t fmi3UInt16;
typedef int32_t fmi3Int32;
typedef uint32_t fmi3UInt32;
typedef int64_t fmi3Int64;
typedef uint64_t fmi3UInt64;
/* A bool where fmi2Boolean is an int, so buffers of the two interfaces' booleans are not
   interchangeable. */
typedef bool fmi3Boolean;
typedef char fmi3Char;
typedef const fmi3Char* fmi3String;
typedef uint8_t fmi3Byte;
/* Carries no length, and the bytes may include zeros, so the size always travels separately, in
   the valueSizes arrays of fmi3GetBinary and fmi3SetBinary. */
typedef const fmi3Byte* fmi3Binary;
typedef bool fmi3Clock;

#define fmi3True true
#define fmi3False false
#define fmi3ClockActive true
#define fmi3ClockInactive false

/* What fmi3GetVersion answers. */
#define fmi3Version "3.0"

/* The five values have the same numbers as their fmi2Status namesakes, but there is no pending:
   fmi3DoStep has finished when it returns. */
typedef enum {
    fmi3OK,
    fmi3Warning,
    fmi3Discard,
    fmi3Error,
    fmi3Fatal
} fmi3Status;

/* fmi3Independent is 0, so a zeroed array of kinds reads as no dependency at all. The other kinds
   say how the dependent varies with the independent, from a constant factor to an arbitrary
   relation. */
typedef enum {
    fmi3Independent,
    fmi3Constant,
    fmi3Fixed,
    fmi3Tunable,
    fmi3Discrete,
    fmi3Dependent
} fmi3DependencyKind;

/* Says whether the interval beside it can be used: with fmi3IntervalNotYetKnown there is none to
   schedule, with fmi3IntervalUnchanged the earlier one stands, and with fmi3IntervalChanged the
   new value has to be taken up. */
typedef enum {
    fmi3IntervalNotYetKnown,
    fmi3IntervalUnchanged,
    fmi3IntervalChanged
} fmi3IntervalQualifier;

/* ---- Callbacks the importer gives fmi3InstantiateCoSimulation ----------- */

typedef void (*fmi3LogMessageCallback)(fmi3InstanceEnvironment instanceEnvironment, fmi3Status status,
                                       fmi3String category, fmi3String message);
/* The FMU calls this from inside fmi3DoStep. The two pointers at the end are the importer's
   answers: it sets *earlyReturnRequested and, when that is true, *earlyReturnTime, and may ask for
   this only when canReturnEarly is true. Variables may be read or set here only as the two
   intermediateVariable flags permit. */
typedef void (*fmi3IntermediateUpdateCallback)(fmi3InstanceEnvironment instanceEnvironment,
                                               fmi3Float64 intermediateUpdateTime,
                                               fmi3Boolean intermediateVariableSetRequested,
                                               fmi3Boolean intermediateVariableGetAllowed,
                                               fmi3Boolean intermediateStepFinished, fmi3Boolean canReturnEarly,
                                               fmi3Boolean* earlyReturnRequested, fmi3Float64* earlyReturnTime);

/* ---- Functions common to every interface type -------------------------- */

TARN_FMI_EXPORT const char* fmi3GetVersion(void);
/* With nCategories 0, loggingOn applies to all categories and the array is not read. */
TARN_FMI_EXPORT fmi3Status fmi3SetDebugLogging(fmi3Instance instance, fmi3Boolean loggingOn, size_t nCategories,
                                               const fmi3String categories[]);

/* resourcePath is a path of the unpacked resources, ending in a separator. */
TARN_FMI_EXPORT fmi3Instance fmi3InstantiateCoSimulation(
    fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible,
    fmi3Boolean loggingOn, fmi3Boolean eventModeUsed, fmi3Boolean earlyReturnAllowed,
    const fmi3ValueReference requiredIntermediateVariables[], size_t nRequiredIntermediateVariables,
    fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,
    fmi3IntermediateUpdateCallback intermediateUpdate);
/* Null is ignored. States taken with fmi3GetFMUState need a live instance to be freed, so release
   them before this call. */
TARN_FMI_EXPORT void fmi3FreeInstance(fmi3Instance instance);

/* Takes the tolerance and times that FMI 2.0 passes in fmi2SetupExperiment, so there is no
   separate setup call. tolerance and stopTime count only when their flag is true. */
TARN_FMI_EXPORT fmi3Status fmi3EnterInitializationMode(fmi3Instance instance, fmi3Boolean toleranceDefined,
                                                       fmi3Float64 tolerance, fmi3Float64 startTime,
                                                       fmi3Boolean stopTimeDefined, fmi3Float64 stopTime);
/* Where the instance goes next depends on eventModeUsed at instantiation: if true it is in Event
   Mode and needs fmi3UpdateDiscreteStates and fmi3EnterStepMode before the first step; if false it
   is in Step Mode and fmi3DoStep may follow directly. */
TARN_FMI_EXPORT fmi3Status fmi3ExitInitializationMode(fmi3Instance instance);
/* Allowed only when the instance was created with eventModeUsed true; typically called after
   fmi3DoStep sets *eventHandlingNeeded. */
TARN_FMI_EXPORT fmi3Status fmi3EnterEventMode(fmi3Instance instance);
TARN_FMI_EXPORT fmi3Status fmi3Terminate(fmi3Instance instance);
TARN_FMI_EXPORT fmi3Status fmi3Reset(fmi3Instance instance);

/* Getting and setting values: nValues counts the elements of array
   variables, so it is at least nValueReferences. */
#define TARN_FMI3_GET_SET(Type)                                                                                    \
    TARN_FMI_EXPORT fmi3Status fmi3Get##Type(fmi3Instance instance, const fmi3ValueReference valueReferences[],    \
                                             size_t nValueReferences, fmi3##Type values[], size_t nValues);         \
    TARN_FMI_EXPORT fmi3Status fmi3Set##Type(fmi3Instance instance, const fmi3ValueReference valueReferences[],    \
                                             size_t nValueReferences, const fmi3##Type values[], size_t nValues);
/* Each use declares a getter and a setter: Float32 gives fmi3GetFloat32 and fmi3SetFloat32 over
   fmi3Float32 values, so the argument must be a type name above without its prefix. The macro ends
   in its own semicolon, hence none here. Reading a scalar and a three-element array takes
   nValueReferences 2 and nValues 4, the array's elements following the scalar in values. Binary
   and Clock are declared by hand below because their parameters differ. */
TARN_FMI3_GET_SET(Float32)
TARN_FMI3_GET_SET(Float64)
TARN_FMI3_GET_SET(Int8)
TARN_FMI3_GET_SET(UInt8)
TARN_FMI3_GET_SET(Int16)
TARN_FMI3_GET_SET(UInt16)
TARN_FMI3_GET_SET(Int32)
TARN_FMI3_GET_SET(UInt32)
TARN_FMI3_GET_SET(Int64)
TARN_FMI3_GET_SET(UInt64)
TARN_FMI3_GET_SET(Boolean)
TARN_FMI3_GET_SET(String)
#undef TARN_FMI3_GET_SET

TARN_FMI_EXPORT fmi3Status fmi3GetBinary(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                         size_t nValueReferences, size_t valueSizes[], fmi3Binary values[],
                                         size_t nValues);
/* Here valueSizes is input, where fmi3GetBinary fills it in. The sizes and values run in parallel,
   one pair per element, so both have nValues entries. The bytes stay the caller's, and the FMU
   copies what it keeps. */
TARN_FMI_EXPORT fmi3Status fmi3SetBinary(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                         size_t nValueReferences, const size_t valueSizes[], const fmi3Binary values[],
                                         size_t nValues);
/* There is no nValues because a clock has one value per reference, so values has nValueReferences
   entries. */
TARN_FMI_EXPORT fmi3Status fmi3GetClock(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                        size_t nValueReferences, fmi3Clock values[]);
TARN_FMI_EXPORT fmi3Status fmi3SetClock(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                        size_t nValueReferences, const fmi3Clock values[]);

/* Call this first to size the arrays for fmi3GetVariableDependencies. Ask again after a
   configuration change, since resized arrays can have a different number of dependencies. */
TARN_FMI_EXPORT fmi3Status fmi3GetNumberOfVariableDependencies(fmi3Instance instance,
                                                               fmi3ValueReference valueReference,
                                                               size_t* nDependencies);
/* The four arrays run in parallel, one entry per dependency, with nDependencies as obtained from
   fmi3GetNumberOfVariableDependencies. Element indices start at 1, and 0 stands for all elements
   of the variable, so they cannot be used directly as C array indices. */
TARN_FMI_EXPORT fmi3Status fmi3GetVariableDependencies(fmi3Instance instance, fmi3ValueReference dependent,
                                                       size_t elementIndicesOfDependent[],
                                                       fmi3ValueReference independents[],
                                                       size_t elementIndicesOfIndependents[],
                                                       fmi3DependencyKind dependencyKinds[], size_t nDependencies);

/* As in FMI 2.0, *FMUState must be null or a state obtained earlier: null makes a new one, and an
   earlier one is overwritten. */
TARN_FMI_EXPORT fmi3Status fmi3GetFMUState(fmi3Instance instance, fmi3FMUState* FMUState);
TARN_FMI_EXPORT fmi3Status fmi3SetFMUState(fmi3Instance instance, fmi3FMUState FMUState);
/* Sets *FMUState to null after freeing, so the same variable can be passed to fmi3GetFMUState
   again. */
TARN_FMI_EXPORT fmi3Status fmi3FreeFMUState(fmi3Instance instance, fmi3FMUState* FMUState);
TARN_FMI_EXPORT fmi3Status fmi3SerializedFMUStateSize(fmi3Instance instance, fmi3FMUState FMUState, size_t* size);
TARN_FMI_EXPORT fmi3Status fmi3SerializeFMUState(fmi3Instance instance, fmi3FMUState FMUState,
                                                 fmi3Byte serializedState[], size_t size);
/* Makes a state object but leaves the instance as it was; fmi3SetFMUState applies it. */
TARN_FMI_EXPORT fmi3Status fmi3DeserializeFMUState(fmi3Instance instance, const fmi3Byte serializedState[],
                                                   size_t size, fmi3FMUState* FMUState);

/* Multiplies the Jacobian by seed, which has an entry per element of the knowns; sensitivity has
   one per element of the unknowns. For y = 2a + 3b, the seed {1, 10} gives {32}. With array
   variables nSeed and nSensitivity exceed nKnowns and nUnknowns. */
TARN_FMI_EXPORT fmi3Status fmi3GetDirectionalDerivative(fmi3Instance instance, const fmi3ValueReference unknowns[],
                                                        size_t nUnknowns, const fmi3ValueReference knowns[],
                                                        size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,
                                                        fmi3Float64 sensitivity[], size_t nSensitivity);
/* The transposed product, so the roles swap: seed follows the unknowns and sensitivity the knowns.
   For y = 2a + 3b, the seed {4} gives {8, 12}. Buffers sized for fmi3GetDirectionalDerivative fit
   only if both lengths are exchanged. */
TARN_FMI_EXPORT fmi3Status fmi3GetAdjointDerivative(fmi3Instance instance, const fmi3ValueReference unknowns[],
                                                    size_t nUnknowns, const fmi3ValueReference knowns[],
                                                    size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,
                                                    fmi3Float64 sensitivity[], size_t nSensitivity);

/* The mode in which structural parameters may be changed. These can set array dimensions, so work
   out nValues and the buffers again after fmi3ExitConfigurationMode. */
TARN_FMI_EXPORT fmi3Status fmi3EnterConfigurationMode(fmi3Instance instance);
TARN_FMI_EXPORT fmi3Status fmi3ExitConfigurationMode(fmi3Instance instance);

/* The references name clocks, and intervals are in seconds. Check qualifiers[i] before using
   intervals[i]. */
TARN_FMI_EXPORT fmi3Status fmi3GetIntervalDecimal(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                  size_t nValueReferences, fmi3Float64 intervals[],
                                                  fmi3IntervalQualifier qualifiers[]);
/* The interval is counters[i] / resolutions[i] seconds, which holds periods a double cannot: 0.02
   s is exactly 1 over 50, or 20 over 1000. */
TARN_FMI_EXPORT fmi3Status fmi3GetIntervalFraction(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                   size_t nValueReferences, fmi3UInt64 counters[],
                                                   fmi3UInt64 resolutions[], fmi3IntervalQualifier qualifiers[]);
/* A shift is the delay before a clock's first tick, separate from the interval between ticks: a
   shift of 0.01 and an interval of 0.02 tick at 0.01, 0.03 and 0.05 after the start. */
TARN_FMI_EXPORT fmi3Status fmi3GetShiftDecimal(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                               size_t nValueReferences, fmi3Float64 shifts[]);
TARN_FMI_EXPORT fmi3Status fmi3GetShiftFraction(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                size_t nValueReferences, fmi3UInt64 counters[],
                                                fmi3UInt64 resolutions[]);
TARN_FMI_EXPORT fmi3Status fmi3SetIntervalDecimal(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                  size_t nValueReferences, const fmi3Float64 intervals[]);
/* Pass the same kind of fraction as fmi3GetIntervalFraction returns; a resolution of 0 would leave
   the interval undefined. */
TARN_FMI_EXPORT fmi3Status fmi3SetIntervalFraction(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                   size_t nValueReferences, const fmi3UInt64 counters[],
                                                   const fmi3UInt64 resolutions[]);
TARN_FMI_EXPORT fmi3Status fmi3SetShiftDecimal(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                               size_t nValueReferences, const fmi3Float64 shifts[]);
TARN_FMI_EXPORT fmi3Status fmi3SetShiftFraction(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                size_t nValueReferences, const fmi3UInt64 counters[],
                                                const fmi3UInt64 resolutions[]);

/* Computes the discrete states for the present event without ending it, so results can be read and
   inputs changed before fmi3UpdateDiscreteStates completes the iteration. */
TARN_FMI_EXPORT fmi3Status fmi3EvaluateDiscreteStates(fmi3Instance instance);
/* Ends one event iteration. While *discreteStatesNeedUpdate comes back true, call it again before
   fmi3EnterStepMode, unless *terminateSimulation asks to stop. *nextEventTime has a meaning only
   when *nextEventTimeDefined is true. */
TARN_FMI_EXPORT fmi3Status fmi3UpdateDiscreteStates(fmi3Instance instance, fmi3Boolean* discreteStatesNeedUpdate,
                                                    fmi3Boolean* terminateSimulation,
                                                    fmi3Boolean* nominalsOfContinuousStatesChanged,
                                                    fmi3Boolean* valuesOfContinuousStatesChanged,
                                                    fmi3Boolean* nextEventTimeDefined, fmi3Float64* nextEventTime);

/* ---- Co-simulation ------------------------------------------------------ */

TARN_FMI_EXPORT fmi3Status fmi3EnterStepMode(fmi3Instance instance);
/* orders has one entry per reference, while values has one per element, so an array variable uses
   one order for all its elements. Order 1 is the first time derivative. */
TARN_FMI_EXPORT fmi3Status fmi3GetOutputDerivatives(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                    size_t nValueReferences, const fmi3Int32 orders[],
                                                    fmi3Float64 values[], size_t nValues);
/* The last four arguments are outputs, to be read even when the status is fmi3OK. If a step from
   0.1 by 0.02 sets *earlyReturn with *lastSuccessfulTime 0.11, the next step starts at 0.11, not
   0.12. *eventHandlingNeeded calls for fmi3EnterEventMode before stepping on, and
   *terminateSimulation for ending the run. */
TARN_FMI_EXPORT fmi3Status fmi3DoStep(fmi3Instance instance, fmi3Float64 currentCommunicationPoint,
                                      fmi3Float64 communicationStepSize,
                                      fmi3Boolean noSetFMUStatePriorToCurrentPoint, fmi3Boolean* eventHandlingNeeded,
                                      fmi3Boolean* terminateSimulation, fmi3Boolean* earlyReturn,
                                      fmi3Float64* lastSuccessfulTime);

#ifdef __cplusplus
}
#endif

#endif
