// DSV links: adding, replacing and removing them, and copying linked values into an instance
// just before it runs.
#include <cmath>
#include <cstring>

#include "controls/framework/cntl_instance.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace {

// A link's working value from a special source; an unknown selector leaves it unchanged.
// Runs in the servo tick.
double SpecialSourceValue(const DSV &link, double v) {
    const PF_Server &s = PF_ALL;
    std::span<PF_Axis> axes = AxisRecords();
    std::span<PF_Toggle> toggles = ToggleRecords();
    // For axis and toggle sources, sourceField is the record number; for time it picks 0, the
    // current tick's time, or 1, the tick interval. A record number past the end of its table
    // returns v, so a table that has shrunk is not read out of range.
    const uint16_t k = link.sourceField;
    switch (link.source) {
    case kSourceTime: return k == 0 ? s.times[s.cur] : k == 1 ? s.dt : v;
    case kSourcePosition: return k < axes.size() ? axes[k].pos : v;
    case kSourceVelocity: return k < axes.size() ? axes[k].vel : v;
    case kSourceAcceleration: return k < axes.size() ? axes[k].acc : v;
    // Taken from the previous tick: DoControls zeroes the current accumulator, and controls are
    // still adding to it while links are applied.
    case kSourceForce: return k < axes.size() ? axes[k].force[s.prev] : v;
    case kSourceToggleState: return k < toggles.size() ? toggles[k].state : v;
    case kSourceTogglePressed: return k < toggles.size() ? toggles[k].pressed : v;
    case kSourceToggleReleased: return k < toggles.size() ? toggles[k].released : v;
    default: return v;
    }
}

template <class T> T Load(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T> void Store(uint8_t *p, T v) { std::memcpy(p, &v, sizeof v); }

// An integer field takes the value truncated toward zero, keeping its low bits.
int64_t Truncated(double v) {
    // Casting NaN, an infinity or a value outside int64_t is undefined, so those give 0; 9.2e18
    // lies just below 2^63. The caller then narrows through an unsigned type: 40000.7 for a 'w'
    // field becomes 40000 and is stored as -25536, and 300 for a 'y' field is stored as 44.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
    return static_cast<int64_t>(v);
}

} // namespace

// Runs in the servo tick: copies each link's value into the instance, newest link first.
void ApplyLinks(CntlInstance &dest) {
    // v outlives each pass: a link whose source is gone, out of range or of an unlisted kind
    // passes on the value of the link before it, or 0 when it comes first.
    double v = 0;
    for (const DSV &link : dest.links) {
        if (link.source >= kFirstSpecialSource) {
            v = SpecialSourceValue(link, v);
        } else if (CntlInstance *src = LiveInstance(static_cast<uint16_t>(link.source));
                   src && link.sourceField < src->fieldCount) {
            const uint8_t *p = src->Field(link.sourceField);
            switch (link.sourceKind) {
            case 'f': v = Load<float>(p); break;
            case 'y': v = Load<int8_t>(p); break;
            case 'w': v = Load<int16_t>(p); break;
            case 'l': v = Load<int32_t>(p); break;
            case 'q':
            case 'd': v = Load<double>(p); break;
            default: break;
            }
        }
        if (link.destField >= dest.fieldCount) continue;
        uint8_t *p = dest.Field(link.destField);
        switch (link.destKind) {
        case 'f': Store(p, static_cast<float>(v)); break;
        case 'y': Store(p, static_cast<int8_t>(static_cast<uint8_t>(Truncated(v)))); break;
        case 'w': Store(p, static_cast<int16_t>(static_cast<uint16_t>(Truncated(v)))); break;
        case 'l': Store(p, static_cast<int32_t>(static_cast<uint32_t>(Truncated(v)))); break;
        case 'q':
        case 'd': Store(p, v); break;
        default: break;
        }
    }
}


// Links hold instance indexes, not pointers, so one left behind would follow whatever instance
// next holds that index. Both directions go: links that read from index and links that write to
// it. Only the in-use bit is tested, so instances of an earlier registry generation are stripped
// too.
int control_DSVs(uint16_t index) {
    for (CntlInstance &inst : PF_ALL.instances) {
        if (!(inst.state & kStateInUse)) continue;
        std::erase_if(inst.links, [index](const DSV &l) { return l.source == index || l.dest == index; });
    }
    return 1;
}

int AddDSV(uint16_t dest, uint16_t destField, uint16_t source, uint16_t sourceField) {
    CntlInstance *d = LiveInstance(dest);
    if (!d) {
        RecordServerError(3019, "Packet_AddDSV(Invalid destination control %d)", dest);
        return 0;
    }
    // Stays null for a special source, which has no layout to check sourceField against;
    // SpecialSourceValue checks the range in each tick instead.
    CntlInstance *s = nullptr;
    if (source < kFirstSpecialSource) {
        s = LiveInstance(source);
        if (!s) {
            RecordServerError(3020, "Packet_AddDSV(Invalid source control %d)", source);
            return 0;
        }
    } else if (source > kLastSpecialSource) { // not a source any tick could read
        RecordServerError(3020, "Packet_AddDSV(Invalid source control %d)", source);
        return 0;
    }
    if (destField >= d->fieldCount) {
        RecordServerError(3021, "Packet_AddDSV(invalid destination field offset)");
        return 0;
    }
    if (s && sourceField >= s->fieldCount) {
        RecordServerError(3022, "Packet_AddDSV(invalid source field offset)");
        return 0;
    }
    // Stored in the link so that the tick need not look it up. For a special source the 'f' has no
    // effect, since ApplyLinks does not read sourceKind on that branch.
    char sourceKind = s ? s->layout->format[sourceField] : 'f';
    // A destination field gets one link: a second request rewrites the source in place and keeps
    // the link's position and destination kind.
    for (DSV &link : d->links) {
        if (link.destField != destField) continue;
        link.source = source;
        link.sourceField = sourceField;
        link.sourceKind = sourceKind;
        link.sourceSize = KindSize(sourceKind);
        return 1;
    }
    char destKind = d->layout->format[destField];
    d->links.insert(d->links.begin(), DSV{source, sourceField, dest, destField, destKind, KindSize(destKind),
                                          sourceKind, KindSize(sourceKind)});
    return 1;
}

int RemoveDSV(uint16_t dest, uint16_t destField) {
    CntlInstance *d = LiveInstance(dest);
    if (!d) {
        RecordServerError(3023, "Packet_RemoveDSV(Invalid  control %d)", dest);
        return 0;
    }
    if (destField > d->fieldCount) {
        RecordServerError(3021, "Packet_RemoveDSV(invalid destination field offset)");
        return 0;
    }
    std::erase_if(d->links, [destField](const DSV &l) { return l.destField == destField; });
    return 1;
}

