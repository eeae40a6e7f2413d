// The exported CNTR_ calls: NULL connection, trace, status, then the control access they name.
#include <cstdio>

#include "client/control_internal.h"

namespace {

// The last step of every exported call: the call's trail segment after a failure.
HAP_Status *Finish(Haptic_ID *id, HAP_Status *s, const char *trail) {
    // Both branches return the connection's own status, so `s` only decides whether a segment is
    // added. Segments run from the inside out: a failed start request carries " :From
    // ZDC_StartControl " before " :From CNTR_StartControl ".
    return Failed(s) ? ZDC_Trail(id->status, trail) : id->status;
}

} // namespace

// `handle` must point to a handle that is still NULL: a NULL address fails with 12541 and a handle
// already set with 12509, both before any request is sent. A NULL `typeCode` is sent as an empty
// code.
extern "C" ZANDREL_EXPORT HAP_Status *CNTR_InstControl(Haptic_ID *id, HAP_Handle *handle, const char *typeCode) {
    // This test comes first because the steps below work on the connection, and `Finish` reads
    // `id->status`. A call refused here leaves no trace line.
    if (!id) return NullConnection("CNTR_InstControl");
    Trace(id, "CNTR_InstControl(%d, %d, \"%.40s\")\n", TraceId(id), TraceId(handle), Text(typeCode));
    // The access functions return `id->status` as it stands when they succeed, so an error left
    // from an earlier call would make `Finish` see a failure here.
    ClearStatus(id);
    return Finish(id, ZDC_Instantiate(id, handle, typeCode), " :From CNTR_InstControl ");
}

// Takes the handle's address because success sets it to NULL; a second call with the same variable
// then fails with 12510. If the server request fails, handle and record both stay, so the call can
// be repeated.
extern "C" ZANDREL_EXPORT HAP_Status *CNTR_DeInstControl(Haptic_ID *id, HAP_Handle *handle) {
    if (!id) return NullConnection("CNTR_DeInstControl");
    Trace(id, "CNTR_DeInstControl(%d, %d)\n", TraceId(id), TraceId(handle));
    ClearStatus(id);
    return Finish(id, ZDCRemoveControl(id, handle), " :From CNTR_DeInstControl ");
}

// The handle is looked up in this connection's list before it is used; one that is not there fails
// with 12511 and sends nothing.
extern "C" ZANDREL_EXPORT HAP_Status *CNTR_StartControl(Haptic_ID *id, HAP_Handle handle) {
    if (!id) return NullConnection("CNTR_StartControl");
    Trace(id, "CNTR_StartControl(%d, %d)\n", TraceId(id), TraceId(handle));
    ClearStatus(id);
    return Finish(id, ZDC_StartControl(id, handle), " :From CNTR_StartControl ");
}

// Stopping keeps the record and its handle, unlike CNTR_DeInstControl. An unlisted handle fails
// with 12512.
extern "C" ZANDREL_EXPORT HAP_Status *CNTR_StopControl(Haptic_ID *id, HAP_Handle handle) {
    if (!id) return NullConnection("CNTR_StopControl");
    Trace(id, "CNTR_StopControl(%d, %d)\n", TraceId(id), TraceId(handle));
    ClearStatus(id);
    return Finish(id, ZDC_StopControl(id, handle), " :From CNTR_StopControl ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_StartAllControls(Haptic_ID *id) {
    if (!id) return NullConnection("CNTR_StartAllControls");
    Trace(id, "CNTR_StartAllControls(%d)\n", TraceId(id));
    ClearStatus(id);
    // One request goes out per control, newest first, and the first failure ends the loop:
    // controls already started stay started. With no controls nothing is sent and the call
    // succeeds.
    return Finish(id, ZDC_StartOrStopAll(id, 1), " :From CNTR_StartAllControls ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_StopAllControls(Haptic_ID *id) {
    if (!id) return NullConnection("CNTR_StopAllControls");
    Trace(id, "CNTR_StopAllControls(%d)\n", TraceId(id));
    ClearStatus(id);
    return Finish(id, ZDC_StartOrStopAll(id, 0), " :From CNTR_StopAllControls ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_PeekAdd(Haptic_ID *id, HAP_Handle handle, const char *name) {
    if (!id) return NullConnection("CNTR_PeekAdd");
    Trace(id, "CNTR_PeekAdd(%d, %d, \"%.60s\")\n", TraceId(id), TraceId(handle), Text(name));
    ClearStatus(id);
    // `Text` serves the trace alone; the access function gets the caller's pointer, NULL included.
    return Finish(id, ZDC_PeekAdd(id, handle, name), " :From CNTR_PeekAdd ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_PeekSend(Haptic_ID *id) {
    if (!id) return NullConnection("CNTR_PeekSend");
    Trace(id, "CNTR_PeekSend(%d)\n", TraceId(id));
    ClearStatus(id);
    return Finish(id, ZDC_PeekSend(id), " :From CNTR_PeekSend ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_PeekGet(Haptic_ID *id, void *values, uint16_t *byteLength,
                                                   int16_t blocking, int16_t *received) {
    if (!id) return NullConnection("CNTR_PeekGet");
    Trace(id, "CNTR_PeekGet(%d, %d, %d, %d, %d)\n", TraceId(id), TraceId(values), TraceId(byteLength), blocking,
          TraceId(received));
    ClearStatus(id);
    return Finish(id, ZDC_PeekGet(id, values, byteLength, blocking, received), " :From CNTR_PeekGet ");
}

// Buffers are traced by address only: their contents are not the call's to read.
extern "C" ZANDREL_EXPORT HAP_Status *CNTR_Peek(Haptic_ID *id, HAP_Handle handle, const char *name,
                                                uint16_t *byteLength, void *values) {
    if (!id) return NullConnection("CNTR_Peek");
    Trace(id, "CNTR_Peek(%d, %d, \"%.40s\", %d, %d)\n", TraceId(id), TraceId(handle), Text(name), TraceId(byteLength),
          TraceId(values));
    ClearStatus(id);
    // On the in-process path a name without trailing digits covers the rest of its group: with
    // elements x1, x2, x3, "x" reads three and "x2" one. `values` must have room for all of them,
    // since `byteLength` is only written there, after the read.
    return Finish(id, ZDC_Peek(id, handle, name, byteLength, values), " :From CNTR_Peek ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_PokeAdd(Haptic_ID *id, HAP_Handle handle, const char *name,
                                                   const void *values) {
    if (!id) return NullConnection("CNTR_PokeAdd");
    Trace(id, "CNTR_PokeAdd(%d, %d, \"%.40s\", %d)\n", TraceId(id), TraceId(handle), Text(name), TraceId(values));
    ClearStatus(id);
    return Finish(id, ZDC_PokeAdd(id, handle, name, values), " :From CNTR_PokeAdd ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_PokeSend(Haptic_ID *id) {
    if (!id) return NullConnection("CNTR_PokeSend");
    Trace(id, "CNTR_PokeSend(%d)\n", TraceId(id));
    ClearStatus(id);
    return Finish(id, ZDC_PokeSend(id), " :From CNTR_PokeSend ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_Poke(Haptic_ID *id, HAP_Handle handle, const char *name,
                                                const void *values) {
    if (!id) return NullConnection("CNTR_Poke");
    Trace(id, "CNTR_Poke(%d, %d, \"%.40s\", %d)\n", TraceId(id), TraceId(handle), Text(name), TraceId(values));
    ClearStatus(id);
    // On the in-process path an error pending on the server ends the call before any field is
    // written. The staged work runs after the server lock is released, even when the poke failed.
    return Finish(id, ZDC_Poke(id, handle, name, values), " :From CNTR_Poke ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_PokeAddDSV(Haptic_ID *id, HAP_Handle dest, const char *destName,
                                                      HAP_Handle source, const char *sourceName) {
    if (!id) return NullConnection("CNTR_PokeAddDSV");
    Trace(id, "CNTR_PokeAddDSV(%d, %d, %.30s, %d, %.30s)\n", TraceId(id), TraceId(dest), Text(destName),
          TraceId(source), Text(sourceName));
    ClearStatus(id);
    return Finish(id, ZDC_PokeAddDSV(id, dest, destName, source, sourceName), " :From CNTR_PokeAddDSV ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_PokeRemoveDSV(Haptic_ID *id, HAP_Handle dest, const char *destName) {
    if (!id) return NullConnection("CNTR_PokeRemoveDSV");
    Trace(id, "CNTR_PokeRemoveDSV(%d, %d, \"%.60s\")\n", TraceId(id), TraceId(dest), Text(destName));
    ClearStatus(id);
    // The destination alone is passed; the source given to CNTR_PokeAddDSV is not needed here.
    return Finish(id, ZDC_PokeRemoveDSV(id, dest, destName), " :From CNTR_PokeRemoveDSV ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_GetControlTypeName(Haptic_ID *id, HAP_Handle handle, char *typeCode) {
    if (!id) return NullConnection("CNTR_GetControlTypeName");
    Trace(id, "CNTR_GetControlTypeName(%d, %d, %d)\n", TraceId(id), TraceId(handle), TraceId(typeCode));
    ClearStatus(id);
    // No trail is added, since the error text already names this call.
    if (!typeCode) return NullArgument(id, "CNTR_GetControlTypeName", "typeCode");
    // Answered from the client's record, without a request. The caller's buffer must be as large
    // as the record's `typeCode` field, which is the limit used here. An unlisted handle is not
    // dereferenced and gives an empty string with no error.
    std::snprintf(typeCode, sizeof(ClientControl::typeCode), "%s", ZDC_OwnsHandle(id, handle) ? handle->typeCode : "");
    return id->status;
}


extern "C" ZANDREL_EXPORT HAP_Status *CNTR_GetControlIndex(Haptic_ID *id, HAP_Handle handle, uint16_t *index) {
    if (!id) return NullConnection("CNTR_GetControlIndex");
    Trace(id, "CNTR_GetControlIndex(%d, %d, %d)\n", TraceId(id), TraceId(handle), TraceId(index));
    ClearStatus(id);
    if (!index) return NullArgument(id, "CNTR_GetControlIndex", "index");
    // Unlike the type name, an unlisted handle is an error here, and `*index` stays untouched. A
    // removed handle or another connection's gets the same 12570 as NULL. The index itself is the
    // one the server sent in its Instantiate reply.
    if (!ZDC_OwnsHandle(id, handle)) return ZDC_SetError(id, 12570, "CNTR_GetControlIndex(NULL handle)");
    *index = handle->serverHandle;
    return id->status;
}
