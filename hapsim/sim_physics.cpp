// Integration of the simulated axes.
#include "hapsim/sim_physics.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kCrossingSeconds = 0.2; // peak force crosses the travel from rest in this time
// Travel beyond this (metric) is taken as this: an end stop at infinity, or a travel whose length
// overflows, would let a position run off to infinity.
constexpr double kMaxExtent = 1e6;

// A configured value the physics can use: non-finite ones fall back.
double Usable(double v, double fallback) {
    return std::isfinite(v) ? v : fallback;
}
} // namespace

void SimPhysics::Build(const std::vector<SimAxisRecord> &records, int axes, double spring) {
    spring_ = spring;
    bodies_.assign(static_cast<size_t>(std::max(axes, 0)), SimAxisBody{});
    for (size_t i = 0; i < bodies_.size() && i < records.size(); ++i) {
        const SimAxisRecord &r = records[i];
        SimAxisBody &b = bodies_[i];
        const double low = std::isnan(r.minExtent) ? 0 : std::clamp(r.minExtent, -kMaxExtent, kMaxExtent);
        const double high = std::isnan(r.maxExtent) ? 0 : std::clamp(r.maxExtent, -kMaxExtent, kMaxExtent);
        b.minPosition = std::min(low, high);
        b.maxPosition = std::max(low, high);
        b.centre = (b.minPosition <= 0 && b.maxPosition >= 0) ? 0 : (b.minPosition + b.maxPosition) / 2;
        b.position = b.centre;
        b.scale = Usable(r.scale, 0) != 0 ? r.scale : 1;
        b.forceScale = Usable(r.forceScale, 0) != 0 ? r.forceScale : 1;
        b.load = -Usable(r.forceOffset, 0);
        double travel = b.maxPosition - b.minPosition;
        if (!(travel > 0)) travel = 1;
        const double peak = r.maxForce > 0 && std::isfinite(r.maxForce) ? r.maxForce : 1;
        // x = a t^2 / 2 over the travel; terminal speed under peak force: the travel in 0.1 s.
        b.mass = peak * kCrossingSeconds * kCrossingSeconds / (2 * travel);
        b.damping = peak * (kCrossingSeconds / 2) / travel;
        if (!std::isnormal(b.mass) || !std::isfinite(b.damping)) { // the peak force under- or overflows
            b.mass = kCrossingSeconds * kCrossingSeconds / (2 * travel);
            b.damping = (kCrossingSeconds / 2) / travel;
        }
    }
}

void SimPhysics::Step(double dt) {
    if (!(dt > 0)) return;
    dt = std::min(dt, kMaxStepSeconds);
    for (SimAxisBody &b : bodies_) {
        // Implicit in velocity and position for the spring and damper:
        // v' = (v + dt/m (F - k (x - c))) / (1 + dt b/m + dt^2 k/m), x' = x + dt v'.
        const double k = spring_;
        const double drive = b.motor + b.hand + b.load - k * (b.position - b.centre);
        double v = (b.velocity + dt * drive / b.mass) / (1 + dt * b.damping / b.mass + dt * dt * k / b.mass);
        // Terms that overflow (a feather of a mass on a stiff spring) give no motion rather than a
        // position that is no number; an infinite speed ends at a stop below.
        if (std::isnan(v)) v = 0;
        double x = b.position + dt * v;
        b.velocity = v;
        if (x <= b.minPosition) {
            x = b.minPosition;
            if (b.velocity < 0) b.velocity = 0;
        } else if (x >= b.maxPosition) {
            x = b.maxPosition;
            if (b.velocity > 0) b.velocity = 0;
        }
        b.position = x;
    }
}

long SimPhysics::Counts(int axis) const {
    const SimAxisBody &b = bodies_[static_cast<size_t>(axis)];
    return RoundCounts(b.position * b.scale);
}

long RoundCounts(double counts) {
    // Past the width of a long, lround has no defined result; beyond 2^62 the counts saturate.
    constexpr double kMost = 4611686018427387904.0;
    if (std::isnan(counts)) return 0;
    return std::lround(std::clamp(counts, -kMost, kMost));
}

void SimPhysics::Place(int axis, double position) {
    SimAxisBody &b = bodies_[static_cast<size_t>(axis)];
    b.position = std::clamp(position, b.minPosition, b.maxPosition);
    b.velocity = 0;
}
