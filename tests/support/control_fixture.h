// Test support: a probe control type with every kind the framework converts, and builders for
// peek and poke request payloads.
#pragma once

#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <vector>

#include "controls/framework/cntl_instance.h"
#include "controls/framework/cntl_type.h"
#include "controls/framework/instance_removal.h"
#include "controls/framework/registry_setup.h"
#include "servo/pf_server.h"
#include "servo/staged_work.h"

namespace probe {

// Elements of the probe type "tPRB".
enum : uint16_t { kGain = 0, kCount, kSmall, kVal1, kVal2, kVal3, kBig, kFields };

inline std::vector<uint16_t> runs; // instance indices in the order they ran
inline int deinstantiated = 0;

inline uint16_t Run(CntlInstance &inst) {
    inst.Set<int16_t>(kCount, static_cast<int16_t>(inst.Get<int16_t>(kCount) + 1));
    if (!AxisRecords().empty()) AxisRecords()[0].force[PF_ALL.cur] += inst.Get<float>(kGain);
    runs.push_back(inst.selfIndex);
    return 1;
}

inline uint16_t Deinstantiate(CntlInstance &) {
    return ++deinstantiated, 1;
}

// Registers the probe type (format "fwyfffd") in a fresh registry and marks the registry present.
inline void RegisterProbe() {
    const CntlOp ops[kOpSlots] = {nullptr, Deinstantiate, Run, nullptr, nullptr, nullptr, nullptr};
    uint16_t t = DefineCntlType("tPRB", "Probe", ops);
    AddField(t, "f", "gain", 1, 0, kFieldFirst);
    AddField(t, "w", "count", 1, 0, kFieldMiddle);
    AddField(t, "y", "small", 1, 0, kFieldMiddle);
    AddField(t, "f", "val", 1, 3, kFieldMiddle);
    AddField(t, "d", "big", 1, 0, kFieldLast);
    CntlType &type = PF_ALL.registry[t];
    type.size = FormatSize(type.layout->format.c_str(), PF_ALL.alignment);
    type.fieldCount = static_cast<uint16_t>(type.layout->format.size());
    StructArrayOffsets(type.layout->format.c_str(), type.layout->offsets, PF_ALL.alignment);
    PF_ALL.registryPresent = 1;
}

inline uint16_t New() {
    InstantiateResult r{};
    return Instantiate("tPRB", 4, &r) ? r.instanceIndex : kNoInstance;
}

} // namespace probe

struct RequestItem {
    uint16_t instance, first, count;
    std::vector<uint8_t> values; // packed value bytes (poke only)
};

inline void PutU16(std::vector<uint8_t> &out, uint16_t v) {
    uint8_t b[2];
    std::memcpy(b, &v, 2);
    out.insert(out.end(), b, b + 2);
}

// A peek or poke payload from its count byte on, in host byte order.
inline std::vector<uint8_t> Payload(std::initializer_list<RequestItem> items) {
    std::vector<uint8_t> out{static_cast<uint8_t>(items.size())};
    for (const RequestItem &i : items) {
        PutU16(out, i.instance);
        PutU16(out, i.first);
        PutU16(out, i.count);
        out.insert(out.end(), i.values.begin(), i.values.end());
    }
    return out;
}

template <class T> std::vector<uint8_t> Bytes(std::initializer_list<T> values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    size_t at = 0;
    for (T v : values) std::memcpy(out.data() + at, &v, sizeof v), at += sizeof v;
    return out;
}

inline int PokeItems(std::initializer_list<RequestItem> items) {
    std::vector<uint8_t> p = Payload(items);
    const int ok = Poke(p.data(), p.size(), 0);
    RunStagedWork(); // as the packet server does after every request
    return ok;
}

// Helpers the control tests share: instances by type code, elements by name, pokes of float runs,
// and the force the controls accumulated in the current tick.
class ControlTest : public ::testing::Test {
  protected:
    static uint16_t New(const char *code, uint16_t units = kUnitsMetric) {
        PF_ALL.unitSystem = units;
        InstantiateResult r{};
        const int ok = Instantiate(code, std::strlen(code), &r);
        PF_ALL.unitSystem = kUnitsMetric;
        EXPECT_EQ(ok, 1) << code;
        return ok ? r.instanceIndex : kNoInstance;
    }
    static CntlInstance &At(uint16_t i) { return PF_ALL.instances[i]; }
    static uint16_t Element(uint16_t i, const char *name) {
        const int k = FindElement(At(i), name);
        EXPECT_GE(k, 0) << name;
        return static_cast<uint16_t>(k);
    }
    static double Force(int axis) { return PF_ALL.axes[axis].force[PF_ALL.cur]; }
};
