/* An ECU on the bus, as a co-simulation FMU (FMI 3.0) of tarn's own.
 *
 * Its inputs are what tarn_fetch outputs: the status word, the identifier,
 * type, length and the 8 data bytes of the last frame it read. Whenever a
 * step sees a request (status 0 or 0x20, the request's identifier, at least
 * one data byte), the ECU answers it: its outputs, wired into tarn_send,
 * become the response frame
 *
 *   identifier response_id, type 0, length 8,
 *   byte 0   the answer counter, one more for every request answered
 *   byte 1   the request's byte 0 plus 0x40 (a positive response)
 *   bytes 2-6  the request's bytes 1 to 5
 *   byte 7   the checksum: 255 minus the sum of bytes 0 to 6, modulo 256
 *
 * which it keeps until the next request (tarn_send sends at every step).
 * Before the first request its frame has length 0.
 *
 * request_id and response_id are parameters (0x7E0 and 0x7E8). */
#define TARN_FMI_BUILDING_FMU
#include <stdlib.h>
#include <string.h>

#include "tarn/fmi3.h"

/* The importer must hand this same string to fmi3InstantiateCoSimulation, which compares it byte
   for byte. The token in the model description therefore has to change together with this line, or
   no instance is created. */
#define TOKEN "{tarn-example-ecu-1}"

/* Value references, as in ecu.xml. */
enum {
    /* The numbering runs on from each explicit start: the inputs are 1 to 5, the outputs 11 to 15
       and the parameters 21 and 22. Inserting a name in the middle of a row shifts the ones after
       it. */
    RX_STATUS = 1, RX_ID, RX_TYPE, RX_LENGTH, RX_DATA,
    TX_ID = 11, TX_TYPE, TX_LENGTH, TX_DATA, ANSWERED,
    REQUEST_ID = 21, RESPONSE_ID
};

/* The whole state of one instance. It holds no pointers, so calloc, memset and free are enough to
   create, clear and release it, and separate instances share nothing. */
typedef struct {
    fmi3Int32 rx_status;
    fmi3UInt32 rx_id, tx_id, answered, request_id, response_id;
    fmi3UInt8 rx_type, rx_length, rx_data[8], tx_type, tx_length, tx_data[8];
} Ecu;

/* Turns the current inputs into the response frame, or leaves the previous frame in place. It
   keeps no record of the request it last answered, so inputs that stay the same over three steps
   raise the counter by three. */
static void answer(Ecu* e) {
    unsigned sum = 0;
    int i;
    /* Drops the 0x20 bit, as tarn_fetch does, so that 0 and 0x20 both give 0 while 0x21 gives 1
       and fails. The casts keep the complement and the mask in unsigned arithmetic. */
    const fmi3UInt32 masked = (fmi3UInt32)e->rx_status & ~(fmi3UInt32)0x20;
    /* Set ahead of the tests, so the outgoing identifier follows the parameter even in a step
       without a request. */
    e->tx_id = e->response_id;
    /* tarn_fetch holds its last message when its status does not pass, so without the status test
       an old request would be answered again. The length test guarantees that byte 0, which the
       answer is built on, belongs to the frame. */
    if (masked != 0 || e->rx_id != e->request_id || e->rx_length < 1) return;
    e->answered += 1;
    e->tx_type = 0;
    e->tx_length = 8;
    /* Only the low byte of the counter is sent: the 256th answer carries 0, while the 32-bit count
       goes on. */
    e->tx_data[0] = (fmi3UInt8)e->answered;
    /* The sum is formed as an int and cut to one byte, so 0x10 becomes 0x50 and 0xF0 wraps to
       0x30. */
    e->tx_data[1] = (fmi3UInt8)(e->rx_data[0] + 0x40);
    /* Shifts the request by one place: byte 1 goes to byte 2, and so on up to byte 5 in byte 6.
       All five are copied whatever the request's length. */
    for (i = 2; i < 7; ++i) e->tx_data[i] = e->rx_data[i - 1];
    for (i = 0; i < 7; ++i) sum += e->tx_data[i];
    /* Must come last, since it covers the seven bytes before it. For a first request 10 03
       followed by zeros, the bytes are 01 50 03 00 00 00 00, their sum is 84 and the checksum is
       171, so all eight bytes add up to 255 modulo 256. */
    e->tx_data[7] = (fmi3UInt8)(255 - sum % 256);
}

const char* fmi3GetVersion(void) { return fmi3Version; }

/* Accepted without effect. The one message this code logs is sent during instantiation, before any
   setting could be made here. */
fmi3Status fmi3SetDebugLogging(fmi3Instance instance, fmi3Boolean on, size_t n, const fmi3String categories[]) {
    (void)instance, (void)on, (void)n, (void)categories;
    return fmi3OK;
}

/* Creates an instance in its start state, or returns NULL. The caller owns the result and gives it
   back through fmi3FreeInstance. */
fmi3Instance fmi3InstantiateCoSimulation(fmi3String name, fmi3String token, fmi3String resources, fmi3Boolean visible,
                                         fmi3Boolean logging, fmi3Boolean event_mode, fmi3Boolean early_return,
                                         const fmi3ValueReference required[], size_t n_required,
                                         fmi3InstanceEnvironment environment, fmi3LogMessageCallback log,
                                         fmi3IntermediateUpdateCallback update) {
    Ecu* e;
    (void)name, (void)resources, (void)visible, (void)logging, (void)early_return, (void)required,
        (void)n_required, (void)update;
    /* Event mode is refused at the start because the event functions at the end of the code only
       return an error. */
    if (strcmp(token, TOKEN) != 0 || event_mode) {
        /* The callback may be absent. When present it is called even if the logging flag is false,
           as it is the only explanation the importer gets for the NULL. */
        if (log != NULL) log(environment, fmi3Error, "logStatusError", "this is not the ECU's token, or event mode was asked for");
        return NULL;
    }
    /* The zeroed memory gives the start values: counter 0 and an outgoing length of 0, which stays
       until the first request is answered. */
    e = (Ecu*)calloc(1, sizeof(Ecu));
    if (e == NULL) return NULL;
    /* 1 survives the mask in answer, so no step answers until the importer has set a passing
       status, even if the identifier and length already match. */
    e->rx_status = 1;
    e->request_id = 0x7E0;
    e->response_id = 0x7E8;
    e->tx_id = e->response_id;
    return e;
}

/* A NULL instance is harmless here, because free ignores it. */
void fmi3FreeInstance(fmi3Instance instance) { free(instance); }

fmi3Status fmi3EnterInitializationMode(fmi3Instance instance, fmi3Boolean tolerance_defined, fmi3Float64 tolerance,
                                       fmi3Float64 start, fmi3Boolean stop_defined, fmi3Float64 stop) {
    (void)instance, (void)tolerance_defined, (void)tolerance, (void)start, (void)stop_defined, (void)stop;
    return fmi3OK;
}

/* The importer may have changed response_id since instantiation. Copying it again makes tx_id
   right before the first step: with response_id set to 0x7E9, tx_id reads 0x7E9 at once. */
fmi3Status fmi3ExitInitializationMode(fmi3Instance instance) {
    Ecu* e = (Ecu*)instance;
    e->tx_id = e->response_id;
    return fmi3OK;
}

/* The importer sets the inputs before this call and reads the outputs after it. One call answers
   at most one request whatever the step size, and time serves only to report that the full step
   was done: t = 0.5 and h = 0.01 give 0.51. */
fmi3Status fmi3DoStep(fmi3Instance instance, fmi3Float64 t, fmi3Float64 h, fmi3Boolean no_prior,
                      fmi3Boolean* event_needed, fmi3Boolean* terminate, fmi3Boolean* early, fmi3Float64* last) {
    (void)no_prior;
    answer((Ecu*)instance);
    *event_needed = fmi3False;
    *terminate = fmi3False;
    *early = fmi3False;
    *last = t + h;
    return fmi3OK;
}

/* Leaves the state as it is, so the last outputs can still be read afterwards. */
fmi3Status fmi3Terminate(fmi3Instance instance) { (void)instance; return fmi3OK; }
/* Returns to the start state but keeps the two parameters as last set, not the defaults 0x7E0 and
   0x7E8. The counter starts again from 0. */
fmi3Status fmi3Reset(fmi3Instance instance) {
    Ecu* e = (Ecu*)instance;
    /* Saved first, because the memset below wipes them along with everything else. */
    const fmi3UInt32 request = e->request_id, response = e->response_id;
    memset(e, 0, sizeof *e);
    e->rx_status = 1;
    e->request_id = request;
    e->response_id = response;
    e->tx_id = response;
    return fmi3OK;
}

/* Where each variable lies, and how many elements it has. */
static void* place(Ecu* e, fmi3ValueReference vr, size_t* n) {
    *n = 1;
    /* The pointer comes back untyped, so a caller must also pass the reference through the
       matching type test before using it. A new variable needs a case here and an entry in one of
       those tests. */
    switch (vr) {
        case RX_STATUS: return &e->rx_status;
        case RX_ID: return &e->rx_id;
        case RX_TYPE: return &e->rx_type;
        case RX_LENGTH: return &e->rx_length;
        /* The arrays are the only variables with more than one element. One reference stands for
           all 8 bytes, which are moved together. */
        case RX_DATA: *n = 8; return e->rx_data;
        case TX_ID: return &e->tx_id;
        case TX_TYPE: return &e->tx_type;
        case TX_LENGTH: return &e->tx_length;
        case TX_DATA: *n = 8; return e->tx_data;
        case ANSWERED: return &e->answered;
        case REQUEST_ID: return &e->request_id;
        case RESPONSE_ID: return &e->response_id;
        /* The element count was already set to 1, so it is defined even for an unknown reference. */
        default: return NULL;
    }
}

/* The type of each reference, so a call of the wrong type is refused. */
static int is_uint8(fmi3ValueReference vr) { return vr == RX_TYPE || vr == RX_LENGTH || vr == RX_DATA || vr == TX_TYPE || vr == TX_LENGTH || vr == TX_DATA; }
/* Between them the three tests cover all twelve references, and each reference passes exactly one. */
static int is_uint32(fmi3ValueReference vr) { return vr == RX_ID || vr == TX_ID || vr == ANSWERED || vr == REQUEST_ID || vr == RESPONSE_ID; }
static int is_int32(fmi3ValueReference vr) { return vr == RX_STATUS; }

/* Defines the getter and setter for one type. Values lie end to end, so k advances by each
   variable's width: RX_LENGTH and RX_DATA together need n_values of 9, with k going 0, 1, 9. Too
   few values fail before the copy that would overrun, too many fail at the end. Variables handled
   before a failure have already been copied. */
#define ACCESS(Name, Test)                                                                                        \
    fmi3Status fmi3Get##Name(fmi3Instance instance, const fmi3ValueReference vr[], size_t n, fmi3##Name values[], \
                             size_t n_values) {                                                                   \
        size_t i, k = 0, width;                                                                                   \
        for (i = 0; i < n; ++i) {                                                                                 \
            const fmi3##Name* p = (const fmi3##Name*)place((Ecu*)instance, vr[i], &width);                        \
            if (p == NULL || !Test(vr[i]) || k + width > n_values) return fmi3Error;                              \
            memcpy(values + k, p, width * sizeof *p);                                                             \
            k += width;                                                                                           \
        }                                                                                                         \
        return k == n_values ? fmi3OK : fmi3Error;                                                                \
    }                                                                                                             \
    fmi3Status fmi3Set##Name(fmi3Instance instance, const fmi3ValueReference vr[], size_t n,                      \
                             const fmi3##Name values[], size_t n_values) {                                        \
        size_t i, k = 0, width;                                                                                   \
        for (i = 0; i < n; ++i) {                                                                                 \
            fmi3##Name* p = (fmi3##Name*)place((Ecu*)instance, vr[i], &width);                                    \
            if (p == NULL || !Test(vr[i]) || k + width > n_values) return fmi3Error;                              \
            memcpy(p, values + k, width * sizeof *p);                                                             \
            k += width;                                                                                           \
        }                                                                                                         \
        return k == n_values ? fmi3OK : fmi3Error;                                                                \
    }
/* The test for types this ECU has no variables of: any reference is refused, while a call with no
   references and no values still succeeds. The cast to void uses the argument without needing its
   value. */
#define NONE(vr) ((void)(vr), 0)
ACCESS(UInt8, is_uint8)
ACCESS(UInt32, is_uint32)
ACCESS(Int32, is_int32)
ACCESS(Float32, NONE)
ACCESS(Float64, NONE)
ACCESS(Int8, NONE)
ACCESS(Int16, NONE)
ACCESS(UInt16, NONE)
ACCESS(Int64, NONE)
ACCESS(UInt64, NONE)
ACCESS(Boolean, NONE)
ACCESS(String, NONE)

/* What this ECU does not have: binaries, clocks, states, derivatives,
   configuration and event modes. */
fmi3Status fmi3GetBinary(fmi3Instance a, const fmi3ValueReference b[], size_t c, size_t d[], fmi3Binary e[], size_t f) { (void)a, (void)b, (void)c, (void)d, (void)e, (void)f; return fmi3Error; }
/* Unlike the typed accessors, these fail even for an empty list. */
fmi3Status fmi3SetBinary(fmi3Instance a, const fmi3ValueReference b[], size_t c, const size_t d[], const fmi3Binary e[], size_t f) { (void)a, (void)b, (void)c, (void)d, (void)e, (void)f; return fmi3Error; }
fmi3Status fmi3GetClock(fmi3Instance a, const fmi3ValueReference b[], size_t c, fmi3Clock d[]) { (void)a, (void)b, (void)c, (void)d; return fmi3Error; }
fmi3Status fmi3SetClock(fmi3Instance a, const fmi3ValueReference b[], size_t c, const fmi3Clock d[]) { (void)a, (void)b, (void)c, (void)d; return fmi3Error; }
fmi3Status fmi3GetNumberOfVariableDependencies(fmi3Instance a, fmi3ValueReference b, size_t* c) { (void)a, (void)b, (void)c; return fmi3Error; }
fmi3Status fmi3GetVariableDependencies(fmi3Instance a, fmi3ValueReference b, size_t c[], fmi3ValueReference d[], size_t e[], fmi3DependencyKind f[], size_t g) { (void)a, (void)b, (void)c, (void)d, (void)e, (void)f, (void)g; return fmi3Error; }
/* The caller's state pointer is not written and nothing is allocated, so there is never a saved
   state to restore or free. */
fmi3Status fmi3GetFMUState(fmi3Instance a, fmi3FMUState* b) { (void)a, (void)b; return fmi3Error; }
fmi3Status fmi3SetFMUState(fmi3Instance a, fmi3FMUState b) { (void)a, (void)b; return fmi3Error; }
fmi3Status fmi3FreeFMUState(fmi3Instance a, fmi3FMUState* b) { (void)a, (void)b; return fmi3Error; }
fmi3Status fmi3SerializedFMUStateSize(fmi3Instance a, fmi3FMUState b, size_t* c) { (void)a, (void)b, (void)c; return fmi3Error; }
fmi3Status fmi3SerializeFMUState(fmi3Instance a, fmi3FMUState b, fmi3Byte c[], size_t d) { (void)a, (void)b, (void)c, (void)d; return fmi3Error; }
fmi3Status fmi3DeserializeFMUState(fmi3Instance a, const fmi3Byte b[], size_t c, fmi3FMUState* d) { (void)a, (void)b, (void)c, (void)d; return fmi3Error; }
fmi3Status fmi3GetDirectionalDerivative(fmi3Instance a, const fmi3ValueReference b[], size_t c, const fmi3ValueReference d[], size_t e, const fmi3Float64 f[], size_t g, fmi3Float64 h[], size_t i) { (void)a, (void)b, (void)c, (void)d, (void)e, (void)f, (void)g, (void)h, (void)i; return fmi3Error; }
fmi3Status fmi3GetAdjointDerivative(fmi3Instance a, const fmi3ValueReference b[], size_t c, const fmi3ValueReference d[], size_t e, const fmi3Float64 f[], size_t g, fmi3Float64 h[], size_t i) { (void)a, (void)b, (void)c, (void)d, (void)e, (void)f, (void)g, (void)h, (void)i; return fmi3Error; }
fmi3Status fmi3EnterConfigurationMode(fmi3Instance a) { (void)a; return fmi3Error; }
fmi3Status fmi3ExitConfigurationMode(fmi3Instance a) { (void)a; return fmi3Error; }
fmi3Status fmi3GetIntervalDecimal(fmi3Instance a, const fmi3ValueReference b[], size_t c, fmi3Float64 d[], fmi3IntervalQualifier e[]) { (void)a, (void)b, (void)c, (void)d, (void)e; return fmi3Error; }
fmi3Status fmi3GetIntervalFraction(fmi3Instance a, const fmi3ValueReference b[], size_t c, fmi3UInt64 d[], fmi3UInt64 e[], fmi3IntervalQualifier f[]) { (void)a, (void)b, (void)c, (void)d, (void)e, (void)f; return fmi3Error; }
fmi3Status fmi3GetShiftDecimal(fmi3Instance a, const fmi3ValueReference b[], size_t c, fmi3Float64 d[]) { (void)a, (void)b, (void)c, (void)d; return fmi3Error; }
fmi3Status fmi3GetShiftFraction(fmi3Instance a, const fmi3ValueReference b[], size_t c, fmi3UInt64 d[], fmi3UInt64 e[]) { (void)a, (void)b, (void)c, (void)d, (void)e; return fmi3Error; }
fmi3Status fmi3SetIntervalDecimal(fmi3Instance a, const fmi3ValueReference b[], size_t c, const fmi3Float64 d[]) { (void)a, (void)b, (void)c, (void)d; return fmi3Error; }
fmi3Status fmi3SetIntervalFraction(fmi3Instance a, const fmi3ValueReference b[], size_t c, const fmi3UInt64 d[], const fmi3UInt64 e[]) { (void)a, (void)b, (void)c, (void)d, (void)e; return fmi3Error; }
fmi3Status fmi3SetShiftDecimal(fmi3Instance a, const fmi3ValueReference b[], size_t c, const fmi3Float64 d[]) { (void)a, (void)b, (void)c, (void)d; return fmi3Error; }
fmi3Status fmi3SetShiftFraction(fmi3Instance a, const fmi3ValueReference b[], size_t c, const fmi3UInt64 d[], const fmi3UInt64 e[]) { (void)a, (void)b, (void)c, (void)d, (void)e; return fmi3Error; }
fmi3Status fmi3EvaluateDiscreteStates(fmi3Instance a) { (void)a; return fmi3Error; }
/* The result flags and the next event time are left unwritten, so a caller must look at the status
   before reading them. */
fmi3Status fmi3UpdateDiscreteStates(fmi3Instance a, fmi3Boolean* b, fmi3Boolean* c, fmi3Boolean* d, fmi3Boolean* e, fmi3Boolean* f, fmi3Float64* g) { (void)a, (void)b, (void)c, (void)d, (void)e, (void)f, (void)g; return fmi3Error; }
/* Consistent with instantiation, which creates no instance when event mode is asked for. */
fmi3Status fmi3EnterEventMode(fmi3Instance a) { (void)a; return fmi3Error; }
fmi3Status fmi3EnterStepMode(fmi3Instance a) { (void)a; return fmi3Error; }
fmi3Status fmi3GetOutputDerivatives(fmi3Instance a, const fmi3ValueReference b[], size_t c, const fmi3Int32 d[], fmi3Float64 e[], size_t f) { (void)a, (void)b, (void)c, (void)d, (void)e, (void)f; return fmi3Error; }
