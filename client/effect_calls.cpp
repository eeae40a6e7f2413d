// Effect playback: vibrations, sample tables and players, server-side sample tables, and stopping,
// pausing, restarting and removing effects one by one or all together.
#include <algorithm>
#include <cstring>

#include "client/control_access.h"
#include "client/packet_exchange.h"
#include "client/status.h"
#include "protocol/packet_layout.h"

namespace {

// Fills an empty handle with a new control of the type.
HAP_Status *Ensure(Haptic_ID *id, HAP_Handle *e, const char *type) {
    // A filled handle passes through with neither its owner nor its type checked. Callers that
    // read the record themselves must call ZDC_OwnsHandle first.
    if (!*e) return ZDC_Instantiate(id, e, type);
    return id->status;
}

// One field name with the address of its data. The pointer is untyped because both floats and
// bytes are poked, and no size goes with it, so the data must match the field's layout on the
// server.
struct Poke {
    const char *field;
    const void *values;
};

// Single pokes in order; the first failure ends them.
HAP_Status *PokeAll(Haptic_ID *id, HAP_Handle e, std::initializer_list<Poke> pokes) {
    // Pokes made before a failure stay in effect.
    for (const Poke &p : pokes)
        if (Failed(ZDC_Poke(id, e, p.field, p.values))) return id->status;
    return id->status;
}

// Decides which controls stop, pause and restart apply to. Sample tables (wSAM) are not in the
// list, nor are the wTOG, wVAL and wTIM controls that a connection creates for its own reads.
bool IsEffectType(const char *code) {
    for (const char *t : {"wFOR", "wPOS", "wVEL", "wACC", "wVIB", "wPLY"})
        if (std::strcmp(code, t) == 0) return true;
    return false;
}

// The data of one operation: the value poked into "active" (0 stops, 1 restarts, 2 pauses) and the
// error used for a handle the connection does not own. The value is a 16-bit integer because
// SetActive pokes it by address.
struct EffectOp {
    int16_t active;
    int32_t nullNumber;
    const char *nullText, *trail;
};
const EffectOp kStop{0, 12530, "zdchap_StopEffect(NULL Handle)", " :from zdchap_StopEffect"};
const EffectOp kPause{2, 12531, "zdchap_PauseEffect(NULL Handle)", " :from zdchap_PauseEffect"};
const EffectOp kRestart{1, 12532, "zdchap_RestartEffect(NULL Handle)", " :from zdchap_RestartEffect"};

// Ownership is checked before typeCode is read, so a stale handle is reported and not
// dereferenced. A control that is not an effect is left alone and counts as success, which lets
// AllEffects pass the connection's whole list through here.
HAP_Status *SetActive(Haptic_ID *id, HAP_Handle e, const EffectOp &op) {
    if (!ZDC_OwnsHandle(id, e)) return ZDC_SetError(id, op.nullNumber, "%s", op.nullText);
    if (!IsEffectType(e->typeCode)) return id->status;
    if (Failed(ZDC_Poke(id, e, "active", &op.active))) return ZDC_Trail(id->status, op.trail);
    return id->status;
}

// A null handle address is turned into an empty handle, so both cases give the operation's own
// NULL Handle error. A failed poke collects two trails, the inner one from SetActive and then this
// call's.
HAP_Status *OneEffect(Haptic_ID *id, HAP_Handle *e, const EffectOp &op, const char *call, const char *trail) {
    if (!id) return NullConnection(call);
    Trace(id, "%s(%d, %d)\n", call, TraceId(id), TraceId(e));
    ClearStatus(id);
    if (Failed(SetActive(id, e ? *e : nullptr, op))) return ZDC_Trail(id->status, trail);
    return id->status;
}

// The walk ends at the first failure: controls later in the list keep their state, and those
// already changed are not put back.
HAP_Status *AllEffects(Haptic_ID *id, const EffectOp &op, const char *call, const char *trail) {
    if (!id) return NullConnection(call);
    Trace(id, "%s(%d)\n", call, TraceId(id));
    ClearStatus(id);
    for (const auto &c : id->controls)
        if (Failed(SetActive(id, c.get(), op))) return ZDC_Trail(id->status, trail);
    return id->status;
}

// Sends a table in packets that repeat the name and both dimensions and carry the index of their
// first value, so each packet can be placed by itself. The payload is name length, name, dim1,
// dim2, start index, then the floats. The caller must keep dim1 * dim2 within 65535, because the
// start index travels in 16 bits.
HAP_Status *ZDC_LoadSample(Haptic_ID *id, const char *name, const float *values, uint16_t dim1, uint16_t dim2) {
    // Longer names are cut to kSampleNameMax, so two names that differ only beyond that point are
    // sent as the same name.
    const size_t nameLength = std::min(std::strlen(name), kSampleNameMax);
    const size_t n = static_cast<size_t>(dim1) * dim2;
    uint8_t payload[kClientBufferSize];
    // The bound is inclusive, so an empty table still sends one packet with its dimensions. When n
    // is an exact multiple of the packet capacity, a last packet without values follows: twice the
    // capacity gives three packets. The start never passes n, so n - start cannot wrap.
    for (size_t k = 0; k <= n / kSampleValuesPerPacket; ++k) {
        const size_t start = k * kSampleValuesPerPacket;
        const size_t m = std::min(kSampleValuesPerPacket, n - start);
        Put16(payload, static_cast<uint16_t>(nameLength), 0);
        std::memcpy(payload + 2, name, nameLength);
        uint8_t *p = payload + 2 + nameLength;
        Put16(p, dim1, 0);
        Put16(p + 2, dim2, 0);
        Put16(p + 4, static_cast<uint16_t>(start), 0);
        // The guard matters for an empty table, where values may be null.
        if (m) std::memcpy(p + 6, values + start, m * sizeof(float));
        // The 8 is the 2-byte name length plus the three 16-bit numbers after the name.
        uint16_t length = BuildRequest(id, kPacketLoadSample, payload, 8 + nameLength + m * sizeof(float));
        if (Failed(ZDC_SendAndGetPacket(id, id->sendBuf, length))) return ZDC_Trail(id->status, " :From ZDC_LoadSample ");
    }
    return id->status;
}

} // namespace

extern "C" {

// Creates a wVIB control when the handle is empty, otherwise updates the one given, then pokes the
// five fields one after another. A failure part way leaves the earlier fields changed and the
// control in place, with the handle filled.
ZANDREL_EXPORT HAP_Status *HAP_Vibration(Haptic_ID *id, HAP_Handle *e, float time, const float *magnitudes,
                                         float duration, float fade, float frequency) {
    const char *trail = " :From HAP_Vibration ";
    if (!id) return NullConnection("HAP_Vibration");
    Trace(id, "HAP_Vibration(%d, %d, %f, %d, %f, %f, %f)\n", TraceId(id), TraceId(e), time, TraceId(magnitudes), duration,
          fade, frequency);
    ClearStatus(id);
    if (!e || !magnitudes) return ZDC_Trail(ZDC_SetError(id, 12541, "HAP_Vibration(NULL values)"), trail);
    if (Failed(Ensure(id, e, "wVIB")) || Failed(PokeAll(id, *e,
                                                        {{"Magnitude", magnitudes},
                                                         {"Time", &time},
                                                         {"Duration", &duration},
                                                         {"Fade", &fade},
                                                         {"Frequency", &frequency}})))
        return ZDC_Trail(id->status, trail);
    return id->status;
}

// Sets up a wSAM control as an explicit table and writes count values into it from editStart.
// Pokes are gathered with ZDC_PokeAdd and go out with ZDC_PokeSend; the three settings added
// before the loop go ahead of the first chunk.
ZANDREL_EXPORT HAP_Status *HAP_SampleEdit(Haptic_ID *id, HAP_Handle *e, uint16_t tableLength, uint16_t editStart,
                                          uint16_t count, const float *values) {
    const char *trail = " :From HAP_SampleEdit ";
    if (!id) return NullConnection("HAP_SampleEdit");
    Trace(id, "HAP_SampleEdit(%d, %d, %d, %d, %d, %d)\n", TraceId(id), TraceId(e), tableLength, editStart, count,
          TraceId(values));
    ClearStatus(id);
    // A null values pointer is accepted when count is 0, which sets the table length without
    // editing any value.
    if (!e || (count && !values)) return ZDC_Trail(ZDC_SetError(id, 12541, "HAP_SampleEdit(NULL values)"), trail);
    if (Failed(Ensure(id, e, "wSAM"))) return ZDC_Trail(id->status, trail);
    // Needed because the next line reads the record; Ensure lets a stale handle through.
    if (!ZDC_OwnsHandle(id, *e)) return ZDC_Trail(ZDC_SetError(id, 12518, "ZDC_PokeAdd(NULL handle)"), trail);
    // The control is told its own server handle as its sampleID. HAP_Play later sends the same
    // number to connect a player to this sample.
    const int16_t self = static_cast<int16_t>((*e)->serverHandle);
    const uint8_t notRandom = 0;
    const int16_t length = static_cast<int16_t>(tableLength);
    if (Failed(ZDC_PokeAdd(id, *e, "sampleID", &self)) || Failed(ZDC_PokeAdd(id, *e, "Random", &notRandom)) ||
        Failed(ZDC_PokeAdd(id, *e, "sampleLength", &length)))
        return ZDC_Trail(id->status, trail);
    // Chunks of ten: "editStart" goes last because the sample copies the values when it sees it poked.
    uint16_t start = editStart;
    // With count 25 and editStart 100, the chunks hold 10, 10 and 5 values and start at 100, 110
    // and 120. The editLength poked with the last one is 5, which separates its values from the
    // zero padding.
    for (uint16_t done = 0; done < count;) {
        const uint16_t chunk = std::min<uint16_t>(count - done, 10);
        float group[10] = {}; // the whole group travels; nothing past the caller's array is read
        std::memcpy(group, values + done, chunk * sizeof(float));
        const int16_t editLength = static_cast<int16_t>(chunk), at = static_cast<int16_t>(start);
        if (Failed(ZDC_PokeAdd(id, *e, "sampleElement", group)) || Failed(ZDC_PokeAdd(id, *e, "editLength", &editLength)) ||
            Failed(ZDC_PokeAdd(id, *e, "editStart", &at)) || Failed(ZDC_PokeSend(id)))
            return ZDC_Trail(id->status, trail);
        start = static_cast<uint16_t>(start + chunk);
        done = static_cast<uint16_t>(done + chunk);
    }
    // With no values the loop sends nothing, so the settings gathered above are sent here.
    if (count == 0 && Failed(ZDC_PokeSend(id))) return ZDC_Trail(id->status, trail);
    return id->status;
}

// Uses the same wSAM type as HAP_SampleEdit but pokes Random as 1 where that call pokes 0, so one
// handle can be switched between the two kinds. Everything goes out in a single ZDC_PokeSend.
ZANDREL_EXPORT HAP_Status *HAP_SampleRandom(Haptic_ID *id, HAP_Handle *e, float minimum, float maximum,
                                            float frequency) {
    const char *trail = " :From HAP_SampleRandom ";
    if (!id) return NullConnection("HAP_SampleRandom");
    Trace(id, "HAP_SampleRandom(%d, %d, %f, %f, %f)\n", TraceId(id), TraceId(e), minimum, maximum, frequency);
    ClearStatus(id);
    if (!e) return ZDC_Trail(ZDC_SetError(id, 12541, "HAP_SampleRandom(NULL values)"), trail);
    if (Failed(Ensure(id, e, "wSAM"))) return ZDC_Trail(id->status, trail);
    if (!ZDC_OwnsHandle(id, *e)) return ZDC_Trail(ZDC_SetError(id, 12518, "ZDC_PokeAdd(NULL handle)"), trail);
    const int16_t self = static_cast<int16_t>((*e)->serverHandle);
    const uint8_t random = 1;
    if (Failed(ZDC_PokeAdd(id, *e, "sampleID", &self)) || Failed(ZDC_PokeAdd(id, *e, "Random", &random)) ||
        Failed(ZDC_PokeAdd(id, *e, "minMagnitude", &minimum)) || Failed(ZDC_PokeAdd(id, *e, "maxMagnitude", &maximum)) ||
        Failed(ZDC_PokeAdd(id, *e, "Frequency", &frequency)) || Failed(ZDC_PokeSend(id)))
        return ZDC_Trail(id->status, trail);
    return id->status;
}

// Connects a wPLY player to one sample control per axis, then pokes Duration and Time. The samples
// array must hold numPAxes handles, filled beforehand by HAP_SampleEdit or HAP_SampleRandom on
// this same connection.
ZANDREL_EXPORT HAP_Status *HAP_Play(Haptic_ID *id, HAP_Handle *e, const HAP_Handle *samples, const float *times,
                                    const float *durations) {
    const char *trail = " :From HAP_Play ";
    if (!id) return NullConnection("HAP_Play");
    Trace(id, "HAP_Play(%d, %d, %d, %d)\n", TraceId(id), TraceId(e), TraceId(times), TraceId(durations));
    ClearStatus(id);
    if (!e || !samples || !times || !durations) return ZDC_Trail(ZDC_SetError(id, 12541, "HAP_Play(NULL values)"), trail);
    const uint16_t axes = id->deviceDesc.numPAxes;
    // The sample elements are named with one digit, so nine axes at most.
    if (axes > 9) return ZDC_Trail(ZDC_SetError(id, 12546, "HAP_Play(%u axes; at most 9)", axes), trail);
    if (Failed(Ensure(id, e, "wPLY"))) return ZDC_Trail(id->status, trail);
    for (uint16_t a = 1; a <= axes; ++a) {
        // Index 8 is the digit at the end of "sampleID0". Element names count axes from 1 and the
        // array from 0, so a = 3 pokes samples[2] into "sampleID3".
        char name[16] = "sampleID0";
        name[8] = static_cast<char>('0' + a);
        const HAP_Handle s = samples[a - 1];
        // Checked axis by axis inside the loop, so when a later handle is refused, the earlier
        // axes have already been given their samples.
        if (!ZDC_OwnsHandle(id, s)) return ZDC_Trail(ZDC_SetError(id, 12541, "HAP_Play(NULL sample handle for axis %u)", a), trail);
        const int16_t index = static_cast<int16_t>(s->serverHandle);
        if (Failed(ZDC_Poke(id, *e, name, &index))) return ZDC_Trail(id->status, trail);
    }
    if (Failed(PokeAll(id, *e, {{"Duration", durations}, {"Time", times}}))) return ZDC_Trail(id->status, trail);
    return id->status;
}

// Works on the same wPLY type as HAP_Play, HAP_PlayMult and HAP_PlayAdd, so one player handle can
// go through these calls in turn, each poking different fields. All six arrays are required, even
// to change just one.
ZANDREL_EXPORT HAP_Status *HAP_PlayCntl(Haptic_ID *id, HAP_Handle *e, const unsigned char *controlTypes,
                                        const float *scales, const float *exponents, const float *rampStarts,
                                        const float *rampEnds, const unsigned char *continuities) {
    const char *trail = " :From HAP_PlayCntl ";
    if (!id) return NullConnection("HAP_PlayCntl");
    Trace(id, "HAP_PlayCntl(%d, %d, %d, %d, %d, %d, %d, %d)\n", TraceId(id), TraceId(e), TraceId(controlTypes),
          TraceId(scales), TraceId(exponents), TraceId(rampStarts), TraceId(rampEnds), TraceId(continuities));
    ClearStatus(id);
    if (!e || !controlTypes || !scales || !exponents || !rampStarts || !rampEnds || !continuities)
        return ZDC_Trail(ZDC_SetError(id, 12541, "HAP_PlayCntl(NULL values)"), trail);
    if (Failed(Ensure(id, e, "wPLY")) || Failed(PokeAll(id, *e,
                                                        {{"controlType", controlTypes},
                                                         {"Scale", scales},
                                                         {"Exponent", exponents},
                                                         {"rampStart", rampStarts},
                                                         {"rampEnd", rampEnds},
                                                         {"Continuity", continuities}})))
        return ZDC_Trail(id->status, trail);
    return id->status;
}

// Shared body of HAP_PlayMult and HAP_PlayAdd, which differ in the field they poke. Given an empty
// handle, it creates a player that has no samples connected by this call.
static HAP_Status *PlayField(Haptic_ID *id, HAP_Handle *e, const float *values, const char *call, const char *field,
                             const char *trail) {
    if (!id) return NullConnection(call);
    Trace(id, "%s(%d, %d, %d)\n", call, TraceId(id), TraceId(e), TraceId(values));
    ClearStatus(id);
    if (!e || !values) return ZDC_Trail(ZDC_SetError(id, 12541, "%s(NULL values)", call), trail);
    if (Failed(Ensure(id, e, "wPLY")) || Failed(ZDC_Poke(id, *e, field, values))) return ZDC_Trail(id->status, trail);
    return id->status;
}

ZANDREL_EXPORT HAP_Status *HAP_PlayMult(Haptic_ID *id, HAP_Handle *e, const float *gains) {
    return PlayField(id, e, gains, "HAP_PlayMult", "Multiply", " :From HAP_PlayMult ");
}

ZANDREL_EXPORT HAP_Status *HAP_PlayAdd(Haptic_ID *id, HAP_Handle *e, const float *offsets) {
    return PlayField(id, e, offsets, "HAP_PlayAdd", "Add", " :From HAP_PlayAdd ");
}

ZANDREL_EXPORT HAP_Status *HAP_LoadSample(Haptic_ID *id, const char *name, const float *values, uint16_t dim1,
                                          uint16_t dim2) {
    const char *trail = " :from HAP_LoadSample ";
    if (!id) return NullConnection("HAP_LoadSample");
    Trace(id, "HAP_LoadSample(%d, \"%.20s\", %d, %d, %d)\n", TraceId(id), name ? name : "", TraceId(values), dim1, dim2);
    ClearStatus(id);
    // A table with either dimension 0 holds no values, so a null pointer is accepted for it.
    if (!name || (dim1 && dim2 && !values))
        return ZDC_Trail(ZDC_SetError(id, 12541, "HAP_LoadSample(NULL values)"), trail);
    // Widened before multiplying, since 65535 * 65535 fits in 32 unsigned bits but not in a signed
    // int. A table of 255 x 257 is 65535 values and passes; 256 x 256 is 65536 and is refused.
    if (static_cast<uint32_t>(dim1) * dim2 > 0xFFFF)
        return ZDC_Trail(ZDC_SetError(id, 12547, "HAP_LoadSample(%u x %u values; at most 65535)", dim1, dim2), trail);
    if (Failed(ZDC_LoadSample(id, name, values, dim1, dim2))) return ZDC_Trail(id->status, trail);
    return id->status;
}

// Stopping keeps the control and its handle, so HAP_RestartEffect can be called on it afterwards;
// HAP_RemoveEffect is what gives it up.
ZANDREL_EXPORT HAP_Status *HAP_StopEffect(Haptic_ID *id, HAP_Handle *e) {
    return OneEffect(id, e, kStop, "HAP_StopEffect", " :from HAP_StopEffect");
}
ZANDREL_EXPORT HAP_Status *HAP_PauseEffect(Haptic_ID *id, HAP_Handle *e) {
    return OneEffect(id, e, kPause, "HAP_PauseEffect", " :from HAP_PauseEffect");
}
ZANDREL_EXPORT HAP_Status *HAP_RestartEffect(Haptic_ID *id, HAP_Handle *e) {
    return OneEffect(id, e, kRestart, "HAP_RestartEffect", " :from HAP_RestartEffect");
}
ZANDREL_EXPORT HAP_Status *HAP_StopAllEffects(Haptic_ID *id) {
    return AllEffects(id, kStop, "HAP_StopAllEffects", " :From HAP_StopAllEffects ");
}
ZANDREL_EXPORT HAP_Status *HAP_PauseAllEffects(Haptic_ID *id) {
    return AllEffects(id, kPause, "HAP_PauseAllEffects", " :From HAP_PauseAllEffects ");
}
ZANDREL_EXPORT HAP_Status *HAP_RestartAllEffects(Haptic_ID *id) {
    return AllEffects(id, kRestart, "HAP_RestartAllEffects", " :From HAP_RestartAllEffects ");
}

// Removes whatever control the handle names, without the effect type test that stopping uses, so
// sample tables are removed this way too. On success the caller's handle is emptied and can be
// passed to a creating call again.
ZANDREL_EXPORT HAP_Status *HAP_RemoveEffect(Haptic_ID *id, HAP_Handle *e) {
    if (!id) return NullConnection("HAP_RemoveEffect");
    Trace(id, "HAP_RemoveEffect(%d, %d)\n", TraceId(id), TraceId(e));
    ClearStatus(id);
    if (Failed(ZDCRemoveControl(id, e))) return ZDC_Trail(id->status, " :From HAP_RemoveEffect ");
    return id->status;
}

// Empties the whole list, including the controls the connection made for its own reads, so the
// next HAP_GetPos or similar call creates a new one.
ZANDREL_EXPORT HAP_Status *HAP_RemoveAllEffects(Haptic_ID *id) {
    if (!id) return NullConnection("HAP_RemoveAllEffects");
    Trace(id, "HAP_RemoveAllEffects(%d)\n", TraceId(id));
    ClearStatus(id);
    for (HAP_Handle *own : {&id->posCntl, &id->velCntl, &id->accCntl, &id->forceCntl, &id->toggleCntl,
                            &id->valuatorCntl, &id->timeCntl})
        *own = nullptr;
    // Ends because each pass either removes the front record or returns. ZDCRemoveControl empties
    // the local copy h, so handles held by the application keep their old non-null values; it must
    // clear them before reuse, as Ensure creates a control only for an empty handle.
    while (!id->controls.empty()) {
        HAP_Handle h = id->controls.front().get(); // the application's own handle variables stay as they are
        if (Failed(ZDCRemoveControl(id, &h))) return ZDC_Trail(id->status, " :From HAP_RemoveAllEffects ");
    }
    return id->status;
}

} // extern "C"
