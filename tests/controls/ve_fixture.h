// Test support for the virtual-environment controls: the dummy device on a 1 ms stepped clock,
// pokes and reads of named fields, joint chains, polyhedra, spheres and a point avatar.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/control_fixture.h"
#include "tests/support/server_fixture.h"

constexpr double kTick = 0.001;

class VeTest : public ControlTest {
  protected:
    void SetUp() override {
        UseTestClock();
        PF_ALL.unitSystem = kUnitsMetric;
        PF_ALL.timerPeriod = kTick * 1000;
        PF_ALL.axes.clear();
        PF_ALL.toggles.clear();
        ASSERT_TRUE(OpenDummy(3, 0, 4));
        ASSERT_EQ(AddCntls(), 1);
    }

    static float F(uint16_t i, const char *name) { return At(i).Get<float>(Element(i, name)); }
    static uint16_t W(uint16_t i, const char *name) { return At(i).Get<uint16_t>(Element(i, name)); }
    static int8_t Y(uint16_t i, const char *name) { return At(i).Get<int8_t>(Element(i, name)); }
    static std::array<float, 3> F3(uint16_t i, const char *first) {
        const uint16_t k = Element(i, first);
        return {At(i).Get<float>(k), At(i).Get<float>(k + 1), At(i).Get<float>(k + 2)};
    }
    static std::array<float, 16> M(uint16_t i, const char *first) {
        std::array<float, 16> m;
        const uint16_t k = Element(i, first);
        for (uint16_t j = 0; j < 16; ++j) m[j] = At(i).Get<float>(k + j);
        return m;
    }
    static void PokeF(uint16_t i, const char *first, std::initializer_list<float> v) {
        EXPECT_EQ(PokeItems({{i, Element(i, first), static_cast<uint16_t>(v.size()), Bytes<float>(v)}}), 1)
            << first;
    }
    static void PokeW(uint16_t i, const char *name, uint16_t v) {
        EXPECT_EQ(PokeItems({{i, Element(i, name), 1, Bytes<uint16_t>({v})}}), 1) << name;
    }
    static void PokeY(uint16_t i, const char *name, uint8_t v) {
        EXPECT_EQ(PokeItems({{i, Element(i, name), 1, Bytes<uint8_t>({v})}}), 1) << name;
    }
    static void PokeMatrix(uint16_t i, const char *first, const std::array<float, 16> &m) {
        EXPECT_EQ(PokeItems({{i, Element(i, first), 16,
                              Bytes<float>({m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10],
                                            m[11], m[12], m[13], m[14], m[15]})}}),
                  1);
    }
    // Peeks count elements from the named one on, through the packet server's peek.
    template <class T> static std::vector<T> PeekAs(uint16_t i, const char *first, uint16_t count) {
        std::vector<uint8_t> p = Payload({{i, Element(i, first), count, {}}});
        uint8_t reply[512];
        size_t n = 0;
        EXPECT_EQ(Peek(p.data(), p.size(), 0, reply, sizeof reply, &n), 1);
        std::vector<T> out(n >= 7 ? (n - 7) / sizeof(T) : 0);
        if (!out.empty()) std::memcpy(out.data(), reply + 7, out.size() * sizeof(T));
        return out;
    }
    static std::array<float, 16> Translation(float x, float y, float z) {
        return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1};
    }

    // A device joint: dof on axis record `axis`, value = position (pos_scale 1), forces passed 1:1.
    static uint16_t Joint(uint16_t parent, uint16_t dof, uint16_t axis) {
        const uint16_t t = New("wXFM");
        PokeY(t, "attached", 1);
        PokeW(t, "delta_cause", 1);
        PokeW(t, "dev_axis", axis);
        PokeW(t, "dof", dof);
        PokeF(t, "pos_scale", {1});
        PokeF(t, "force_scale", {1});
        PokeF(t, "spen_force_scale", {1});
        if (parent != kNoInstance) PokeW(t, "parent", parent);
        return t;
    }
    // A three-axis translational hand controller: x on axis 0, y on axis 1, z on axis 2. Its tip
    // stands at the axis positions.
    static uint16_t Cartesian() {
        const uint16_t x = Joint(kNoInstance, 0, 0);
        const uint16_t y = Joint(x, 2, 1);
        return Joint(y, 1, 2);
    }

    static uint16_t Avatar(uint16_t transform, float kp) {
        const uint16_t o = New("wOBJ");
        PokeW(o, "type", 2);
        PokeF(o, "center1", {0, 0, 0});
        PokeW(o, "transform", transform);
        PokeF(o, "gp_Kp", {kp});
        PokeW(o, "active", 1);
        PokeY(o, "avatar", 1);
        return o;
    }

    // A polyhedron described corner by corner; each polygon lists its corners counter-clockwise
    // seen from outside.
    static uint16_t Polyhedron(const std::vector<std::array<float, 3>> &verts,
                               const std::vector<std::vector<uint16_t>> &polys) {
        const uint16_t o = New("wOBJ");
        PokeW(o, "type", 1);
        EXPECT_EQ(PokeItems({{o, Element(o, "num_verts"), 2,
                              Bytes<uint16_t>({static_cast<uint16_t>(verts.size()),
                                               static_cast<uint16_t>(polys.size())})}}),
                  1);
        for (size_t v = 0; v < verts.size(); ++v)
            EXPECT_EQ(
                PokeItems({{o, Element(o, "vert_index"), 1, Bytes<uint16_t>({static_cast<uint16_t>(v)})},
                           {o, Element(o, "vert_coord1"), 3,
                            Bytes<float>({verts[v][0], verts[v][1], verts[v][2]})}}),
                1);
        for (size_t p = 0; p < polys.size(); ++p) {
            EXPECT_EQ(PokeItems({{o, Element(o, "poly_index"), 2,
                                  Bytes<uint16_t>(
                                      {static_cast<uint16_t>(p), static_cast<uint16_t>(polys[p].size())})}}),
                      1);
            for (size_t k = 0; k < polys[p].size(); ++k)
                EXPECT_EQ(PokeItems({{o, Element(o, "vert_num"), 2,
                                      Bytes<uint16_t>({static_cast<uint16_t>(k), polys[p][k]})}}),
                          1);
        }
        PokeW(o, "active", 1);
        return o;
    }
    // The cube [-h, h]^3.
    static uint16_t Cube(float h) {
        return Polyhedron(
            {{-h, -h, -h},
             {h, -h, -h},
             {h, h, -h},
             {-h, h, -h},
             {-h, -h, h},
             {h, -h, h},
             {h, h, h},
             {-h, h, h}},
            {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {3, 7, 6, 2}, {0, 4, 7, 3}, {1, 2, 6, 5}});
    }
    static uint16_t Sphere(std::array<float, 3> c, float r) {
        const uint16_t o = New("wOBJ");
        PokeW(o, "type", 3);
        EXPECT_EQ(PokeItems({{o, Element(o, "center1"), 4, Bytes<float>({c[0], c[1], c[2], r})}}), 1);
        PokeW(o, "active", 1);
        return o;
    }

    // Moves the device to (x, y, z) and ticks twice: the first sub-step of a tick sees the previous
    // tick's positions, so the second tick is the one whose scene stands at the new position.
    static void MoveTo(double x, double y, double z) {
        PF_ALL.axes[0].rawPos = x, PF_ALL.axes[1].rawPos = y, PF_ALL.axes[2].rawPos = z;
        ASSERT_EQ(TickAfter(kTick), 1);
        ASSERT_EQ(TickAfter(kTick), 1);
    }
    // Free movement in equal steps, so the avatar's step estimate becomes the step length.
    static void FreeSteps(std::array<double, 3> from, std::array<double, 3> step, int n) {
        for (int k = 0; k <= n; ++k)
            MoveTo(from[0] + k * step[0], from[1] + k * step[1], from[2] + k * step[2]);
    }
};

#define EXPECT_VEC_NEAR(actual, x, y, z, tol)                                                                \
    do {                                                                                                     \
        const auto v_ = (actual);                                                                            \
        EXPECT_NEAR(v_[0], (x), (tol));                                                                      \
        EXPECT_NEAR(v_[1], (y), (tol));                                                                      \
        EXPECT_NEAR(v_[2], (z), (tol));                                                                      \
    } while (0)
