/*
 * The stand-in host's block record and calling convention.
 *
 * This is the one contract between tarn's stand-in host runtime and the
 * interface source compiled into every deliverable. Blocks never include it
 * directly: they include the framework's tarn/host.h, which maps onto this
 * header here and onto the real host's own header under the real MEX
 * toolchain.
 *
 * Calling convention
 * ------------------
 * A deliverable exports two C functions:
 *
 *   void mexfilerequiredapiversion(unsigned int* built_release,
 *                                  unsigned int* target_api_version);
 *       Writes TARN_SIM_BUILT_RELEASE and TARN_SIM_TARGET_API. The host calls
 *       it once after loading and refuses any other pair.
 *
 *   void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
 *       The host's entry to the block methods. The host passes nlhs = 0,
 *       plhs = NULL, nrhs = 1 and prhs[0] = the address of a tarn_sim_call
 *       whose magic is TARN_SIM_CALL_MAGIC, cast to const mxArray*. The
 *       interface source dispatches on call->method and runs the block's
 *       method with call->record. A call of any other shape, or without the
 *       magic, comes from a host the deliverable was not built for (the real
 *       host, loading it by mistake): the interface source runs nothing,
 *       dereferences nothing beyond the magic and says so on standard error.
 *
 * Methods are called in the order INITIALIZE_SIZES, INITIALIZE_SAMPLE_TIMES,
 * OUTPUTS (once per sample hit), TERMINATE. On INITIALIZE_SIZES the interface
 * source first compares record->block_name (the name the host loaded the
 * deliverable under) with the name compiled into the deliverable; on a
 * mismatch it reports an error through the set_error_status operation and
 * runs no block method. Any other method code is answered the same way.
 * When the names match, the interface source also registers the block's
 * mdlOutputs in record->outputs before running mdlInitializeSizes, so that
 * the host may call it directly at every sample hit instead of through
 * mexFunction: a step is then one call. Both ways run the same method.
 *
 * The block record is owned by the host. The host operations go through the
 * ops table so that a deliverable needs no link against the host; the signal
 * accessors are plain data reads so that a step costs no call into the host.
 */
#ifndef TARN_SIM_RECORD_H
#define TARN_SIM_RECORD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef double real_T;
typedef int int_T;
typedef unsigned int uint_T;
typedef const real_T* const* InputRealPtrsType;

typedef struct SimStruct_tag SimStruct;
typedef struct mxArray_tag mxArray; /* opaque: never dereferenced as such */

#define TARN_SIM_BUILT_RELEASE 131466u      /* 0x2018A */
#define TARN_SIM_TARGET_API 0x07000000u

enum tarn_sim_method {
    TARN_SIM_INITIALIZE_SIZES = 1,
    TARN_SIM_INITIALIZE_SAMPLE_TIMES = 2,
    TARN_SIM_OUTPUTS = 3,
    TARN_SIM_TERMINATE = 4
};

/* "TARN" in memory: the first word of every call of tarn's host. */
#define TARN_SIM_CALL_MAGIC 0x4E524154u

typedef struct tarn_sim_call {
    uint32_t magic; /* TARN_SIM_CALL_MAGIC */
    int32_t method; /* a tarn_sim_method */
    int32_t tid;    /* task identifier, passed to mdlOutputs */
    SimStruct* record;
} tarn_sim_call;

/* The host operations. Counts, ports and widths are 32-bit, times double.
 * The set_num_* operations answer 1 when the host accepts the count and 0
 * when it refuses it. set_error_status's message lives only for the call:
 * the host keeps a copy. */
typedef struct tarn_sim_host_ops {
    void (*set_num_sfcn_params)(SimStruct* S, int_T count);
    int_T (*get_sfcn_params_count)(SimStruct* S);
    int_T (*set_num_input_ports)(SimStruct* S, int_T count);
    void (*set_input_port_width)(SimStruct* S, int_T port, int_T width);
    void (*set_input_port_direct_feedthrough)(SimStruct* S, int_T port, int_T flag);
    int_T (*set_num_output_ports)(SimStruct* S, int_T count);
    void (*set_output_port_width)(SimStruct* S, int_T port, int_T width);
    void (*set_num_sample_times)(SimStruct* S, int_T count);
    void (*set_options)(SimStruct* S, uint_T options);
    void (*set_sample_time)(SimStruct* S, int_T index, real_T period);
    void (*set_offset_time)(SimStruct* S, int_T index, real_T offset);
    void (*set_model_reference_sample_time_default_inheritance)(SimStruct* S);
    void (*set_error_status)(SimStruct* S, const char* message);
} tarn_sim_host_ops;

struct SimStruct_tag {
    const tarn_sim_host_ops* ops;
    void* host;             /* the host's own data for this block */
    const char* block_name; /* the name the host loaded the deliverable under */
    /* Filled by the host after mdlInitializeSizes: one array of element
     * pointers per input port, one contiguous buffer per output port. */
    const real_T* const* const* input_signal_ptrs;
    real_T* const* output_signals;
    /* The block's mdlOutputs, registered by the interface source on
     * INITIALIZE_SIZES; null until then. */
    void (*outputs)(SimStruct* S, int_T tid);
};

/* The block's methods as the interface source finds them; the skeleton
 * defines this object in every block. */
typedef struct tarn_sim_block_methods {
    const char* name; /* the block name compiled into the deliverable */
    void (*initialize_sizes)(SimStruct* S);
    void (*initialize_sample_times)(SimStruct* S);
    void (*outputs)(SimStruct* S, int_T tid);
    void (*terminate)(SimStruct* S);
} tarn_sim_block_methods;

/* The host operations under their published names. */
static inline void ssSetNumSFcnParams(SimStruct* S, int_T n) { S->ops->set_num_sfcn_params(S, n); }
static inline int_T ssGetSFcnParamsCount(SimStruct* S) { return S->ops->get_sfcn_params_count(S); }
static inline int_T ssSetNumInputPorts(SimStruct* S, int_T n) { return S->ops->set_num_input_ports(S, n); }
static inline void ssSetInputPortWidth(SimStruct* S, int_T p, int_T w) { S->ops->set_input_port_width(S, p, w); }
static inline void ssSetInputPortDirectFeedThrough(SimStruct* S, int_T p, int_T f) {
    S->ops->set_input_port_direct_feedthrough(S, p, f);
}
static inline int_T ssSetNumOutputPorts(SimStruct* S, int_T n) { return S->ops->set_num_output_ports(S, n); }
static inline void ssSetOutputPortWidth(SimStruct* S, int_T p, int_T w) { S->ops->set_output_port_width(S, p, w); }
static inline void ssSetNumSampleTimes(SimStruct* S, int_T n) { S->ops->set_num_sample_times(S, n); }
static inline void ssSetOptions(SimStruct* S, uint_T o) { S->ops->set_options(S, o); }
static inline void ssSetSampleTime(SimStruct* S, int_T i, real_T t) { S->ops->set_sample_time(S, i, t); }
static inline void ssSetOffsetTime(SimStruct* S, int_T i, real_T t) { S->ops->set_offset_time(S, i, t); }
static inline void ssSetModelReferenceSampleTimeDefaultInheritance(SimStruct* S) {
    S->ops->set_model_reference_sample_time_default_inheritance(S);
}
static inline void ssSetErrorStatus(SimStruct* S, const char* msg) { S->ops->set_error_status(S, msg); }
static inline InputRealPtrsType ssGetInputPortRealSignalPtrs(SimStruct* S, int_T p) {
    return S->input_signal_ptrs[p];
}
static inline real_T* ssGetOutputPortRealSignal(SimStruct* S, int_T p) { return S->output_signals[p]; }

#ifdef __cplusplus
}
#endif

#endif
