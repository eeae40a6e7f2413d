// Reads scenes of frames from standard input and prints what the library computes for them: the
// frames' absolute transforms, the angle-preserving inverse, the chain point velocity and the
// pen's force distribution. The cross-check script compares these with its own implementation.
//
// Commands, one a line:
//   reset                          a fresh server with six axis records and no frames
//   frame PARENT DOF AXIS SCALE M0 .. M15
//                                  a transform (PARENT: an earlier frame's number or -1; DOF 65535 rigid)
//   pos AXIS VALUE, vel AXIS VALUE the axis record's current position or velocity
//   update                         one frame update of every transform
//   tabs FRAME                     prints "tabs M0 .. M15"
//   invert M0 .. M15               prints "inverse 1 N0 .. N15" or "inverse 0"
//   velocity FRAME X Y Z           prints "velocity VX VY VZ" of the world point carried by FRAME
//   force FRAME FX FY FZ X Y Z     prints "force S0 .. S5": the pen's joint forces per axis record
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "controls/framework/cntl_instance.h"
#include "controls/framework/cntl_type.h"
#include "controls/framework/registry_setup.h"
#include "controls/library/ve_frames.h"
#include "math/matrix.h"
#include "servo/staged_work.h"
#include "tests/support/server_fixture.h"

namespace {

constexpr int kAxes = 6;
std::vector<uint16_t> frames;

void PutU16(std::vector<uint8_t> &out, uint16_t v) {
    uint8_t b[2];
    std::memcpy(b, &v, 2);
    out.insert(out.end(), b, b + 2);
}

// Pokes count elements of one kind from the named element on.
template <class T> bool PokeAs(uint16_t instance, const char *name, const T *values, uint16_t count) {
    const int k = FindElement(PF_ALL.instances[instance], name);
    if (k < 0) return false;
    std::vector<uint8_t> p{1};
    PutU16(p, instance);
    PutU16(p, static_cast<uint16_t>(k));
    PutU16(p, count);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(values);
    p.insert(p.end(), bytes, bytes + count * sizeof(T));
    const bool ok = Poke(p.data(), p.size(), 0) == 1;
    RunStagedWork(); // as the packet server does after every request
    return ok;
}
template <class T> bool PokeOne(uint16_t instance, const char *name, T v) {
    return PokeAs(instance, name, &v, 1);
}

bool Reset() {
    frames.clear();
    PF_ALL.axes.clear();
    if (!OpenDummy(kAxes)) return false;
    return AddCntls() == 1;
}

bool AddFrame(std::istringstream &in) {
    int parent;
    unsigned dof, axis;
    float scale, m[16];
    if (!(in >> parent >> dof >> axis >> scale)) return false;
    for (float &x : m)
        if (!(in >> x)) return false;
    InstantiateResult r{};
    if (!Instantiate("wXFM", 4, &r)) return false;
    const uint16_t t = r.instanceIndex;
    bool ok = PokeAs<float>(t, "Trel1", m, 16);
    if (dof != 0xFFFF) {
        ok = ok && PokeOne<uint8_t>(t, "attached", 1) && PokeOne<uint16_t>(t, "delta_cause", 1) &&
             PokeOne<uint16_t>(t, "dev_axis", static_cast<uint16_t>(axis)) &&
             PokeOne<uint16_t>(t, "dof", static_cast<uint16_t>(dof)) &&
             PokeOne<float>(t, "pos_scale", scale) && PokeOne<float>(t, "spen_force_scale", 1.0f);
    }
    if (parent >= 0) {
        if (static_cast<size_t>(parent) >= frames.size()) return false;
        ok = ok && PokeOne<uint16_t>(t, "parent", frames[parent]);
    }
    frames.push_back(t);
    return ok;
}

bool Frame(std::istringstream &in, uint16_t *t) {
    size_t f;
    if (!(in >> f) || f >= frames.size()) return false;
    *t = frames[f];
    return true;
}

bool Run(const std::string &line) {
    std::istringstream in(line);
    std::string command;
    if (!(in >> command)) return true;
    if (command == "reset") return Reset();
    if (command == "frame") return AddFrame(in);
    if (command == "pos" || command == "vel") {
        unsigned axis;
        double v;
        if (!(in >> axis >> v) || axis >= kAxes) return false;
        (command == "pos" ? PF_ALL.axes[axis].posRing : PF_ALL.axes[axis].velRing)[PF_ALL.cur] = v;
        return true;
    }
    if (command == "update") {
        ve::UpdateAllTransforms(0.001);
        return true;
    }
    if (command == "tabs") {
        uint16_t t;
        if (!Frame(in, &t)) return false;
        std::printf("tabs");
        for (int k = 0; k < 16; ++k) std::printf(" %.9g", PF_ALL.instances[t].Get<float>(ve::kXTabs + k));
        std::printf("\n");
        return true;
    }
    if (command == "invert") {
        float m[16], n[16];
        for (float &x : m)
            if (!(in >> x)) return false;
        if (!zandrel::angle_preserving_matrix4_inverseA(m, n)) {
            std::printf("inverse 0\n");
            return true;
        }
        std::printf("inverse 1");
        for (float x : n) std::printf(" %.9g", x);
        std::printf("\n");
        return true;
    }
    if (command == "velocity") {
        uint16_t t;
        float p[3], v[3];
        if (!Frame(in, &t) || !(in >> p[0] >> p[1] >> p[2])) return false;
        ve::ChainPointVelocity(t, p, v);
        std::printf("velocity %.9g %.9g %.9g\n", v[0], v[1], v[2]);
        return true;
    }
    if (command == "force") {
        uint16_t t;
        float f[3], p[3], sums[kAxes] = {};
        if (!Frame(in, &t) || !(in >> f[0] >> f[1] >> f[2] >> p[0] >> p[1] >> p[2])) return false;
        ve::ChainForceDistribution(t, f, p, sums, kAxes, ve::ForceVariant::kPen);
        std::printf("force");
        for (float s : sums) std::printf(" %.9g", s);
        std::printf("\n");
        return true;
    }
    return false;
}

} // namespace

int main() {
    std::string line;
    for (int n = 1; std::getline(std::cin, line); ++n) {
        if (!Run(line)) {
            std::fprintf(stderr, "ve_probe: line %d not understood: %s\n", n, line.c_str());
            return 1;
        }
        std::fflush(stdout);
    }
    return 0;
}
