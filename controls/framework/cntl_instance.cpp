// Control instances: creation and removal, peek and poke, start and stop, DSV links.
#include "controls/framework/cntl_instance.h"

#include <cstring>

#include "devices/device_channel.h"
#include "servo/client_budget.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace {

// Instance indices stay below the special DSV sources.
constexpr size_t kMaxInstances = kFirstSpecialSource;

void RebuildNextChain() {
    int32_t above = -1;
    for (size_t i = PF_ALL.instances.size(); i-- > 0;) {
        CntlInstance &inst = PF_ALL.instances[i];
        inst.next = above;
        if (inst.state & kStateInUse) above = static_cast<int32_t>(i);
    }
}

// Links a slot just taken into the chain: it continues where its slot pointed, and the slots below
// it down to the nearest one in use now point at it. Adding at the top costs one step, not a rebuild.
void LinkTakenSlot(size_t index) {
    std::vector<CntlInstance> &table = PF_ALL.instances;
    const size_t above = index + 1;
    table[index].next = above < table.size() ? ((table[above].state & kStateInUse) ? static_cast<int32_t>(above)
                                                                                  : table[above].next)
                                             : -1;
    for (size_t i = index; i-- > 0;) {
        table[i].next = static_cast<int32_t>(index);
        if (table[i].state & kStateInUse) break;
    }
}

// What an instance holds against the peer's budget: its slot, field block and bit maps, and an
// allowance for its type's private state (geometry and sample tables count on their own).
size_t InstanceBytes(uint16_t size, uint16_t fieldCount) {
    constexpr size_t kPrivateAllowance = 512;
    return sizeof(CntlInstance) + size + 2u + 2u * (fieldCount / 8u + 1u) + kPrivateAllowance;
}

} // namespace

CntlInstance *LiveInstance(uint16_t index) {
    if (index >= PF_ALL.instances.size()) return nullptr;
    CntlInstance &inst = PF_ALL.instances[index];
    if (!(inst.state & kStateInUse) || inst.generation != PF_ALL.registryGeneration) return nullptr;
    return &inst;
}

int FindElement(const CntlInstance &instance, const char *name) {
    const std::string &names = instance.layout->names;
    size_t length = std::strlen(name);
    int k = 0;
    for (size_t at = 0; at <= names.size(); ++k) {
        size_t end = names.find(',', at);
        if (end == std::string::npos) end = names.size();
        if (end - at == length && names.compare(at, length, name) == 0) return k;
        at = end + 1;
    }
    return -1;
}

int Instantiate(const char *code, size_t length, InstantiateResult *result) {
    uint16_t t = FindCntlType(code, length);
    if (t == kNoType) {
        RecordServerError(3500, "Packet_Instantiate(Invalid Control type %.*s) ", static_cast<int>(length > 64 ? 64 : length),
                          code);
        return 0;
    }
    const CntlType &wanted = PF_ALL.registry[t];
    if (!ClientBudgetReserve(InstanceBytes(wanted.size, wanted.fieldCount), "Packet_Instantiate")) return 0;
    size_t index = 0;
    while (index < PF_ALL.instances.size() && PF_ALL.instances[index].state != 0) ++index;
    if (index == PF_ALL.instances.size()) {
        if (index >= kMaxInstances) {
            ClientBudgetRelease(InstanceBytes(wanted.size, wanted.fieldCount));
            RecordServerError(3018, "Packet_Instantiate(Too many controls)");
            return 0;
        }
        PF_ALL.instances.emplace_back();
    }
    const CntlType &type = PF_ALL.registry[t];
    CntlInstance &inst = PF_ALL.instances[index];
    inst = CntlInstance{};
    inst.size = type.size;
    inst.fieldCount = type.fieldCount;
    std::memcpy(inst.code, type.code, sizeof inst.code);
    inst.typeIndex = t;
    inst.units = PF_ALL.unitSystem;
    inst.selfIndex = static_cast<uint16_t>(index);
    inst.generation = PF_ALL.registryGeneration;
    inst.layout = type.layout;
    inst.data = std::make_unique<uint8_t[]>(type.size + 2u); // value-initialised: zeroed
    // Sized so that operations may clear fieldCount / 8 + 1 bytes.
    inst.peekBits.assign(type.fieldCount / 8u + 1, 0);
    inst.pokeBits.assign(type.fieldCount / 8u + 1, 0);
    for (int i = 0; i < kOpSlots; ++i) inst.ops[i] = type.ops[i];
    CallOp(inst, kOpInstantiate);
    inst.state = kStateInUse | kStateRunning;
    LinkTakenSlot(index);
    if (result) *result = {t, static_cast<uint16_t>(index), inst.layout};
    return 1;
}

namespace {
// Frees the slot; the next chain is left for the caller to mend.
void ReleaseSlot(uint16_t index) {
    CntlInstance &inst = PF_ALL.instances[index];
    // The tick and removal exclude each other through the server lock, so the instance is never
    // executing here; the flag still marks it free before anything is released.
    inst.state = 0;
    CallOp(inst, kOpDeinstantiate);
    if (inst.data) ClientBudgetRelease(InstanceBytes(inst.size, inst.fieldCount));
    inst = CntlInstance{};
    if (index + 1u == PF_ALL.instances.size()) PF_ALL.instances.pop_back();
}
} // namespace

int RemoveInstance(uint16_t index) {
    if (index >= PF_ALL.instances.size()) return 1;
    ReleaseSlot(index);
    RebuildNextChain();
    return 1;
}

int RemoveInstControls() {
    if (PF_ALL.instances.empty()) return 1;
    // Removing a slot leaves the links of the slots above it as they are, so the chain is walked
    // as it stood and rebuilt once at the end.
    int32_t i = (PF_ALL.instances[0].state & kStateInUse) ? 0 : PF_ALL.instances[0].next;
    while (i >= 0 && static_cast<size_t>(i) < PF_ALL.instances.size()) {
        int32_t next = PF_ALL.instances[i].next;
        ReleaseSlot(static_cast<uint16_t>(i));
        if (PF_ALL.errorFlag) break;
        i = next;
    }
    RebuildNextChain();
    return 1;
}

int StartControl(uint16_t index, uint16_t on) {
    CntlInstance *inst = LiveInstance(index);
    if (!inst) {
        RecordServerError(3502, "Packet_StartControl(Invalid Control %d)", index);
        return 0;
    }
    if (on) inst->state |= kStateRunning;
    else inst->state &= static_cast<uint8_t>(~kStateRunning);
    return 1;
}

