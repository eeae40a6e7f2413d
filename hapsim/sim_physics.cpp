// Integration of the simulated axes.
#include "hapsim/sim_physics.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kCrossingSeconds = 0.2; // peak force crosses the travel from rest in this time
}

void SimPhysics::Build(const std::vector<SimAxisRecord> &records, int axes, double spring) {
    spring_ = spring;
    bodies_.assign(static_cast<size_t>(std::max(axes, 0)), SimAxisBody{});
    for (size_t i = 0; i < bodies_.size() && i < records.size(); ++i) {
        const SimAxisRecord &r = records[i];
        SimAxisBody &b = bodies_[i];
        b.minPosition = std::min(r.minExtent, r.maxExtent);
        b.maxPosition = std::max(r.minExtent, r.maxExtent);
        b.centre = (b.minPosition <= 0 && b.maxPosition >= 0) ? 0 : (b.minPosition + b.maxPosition) / 2;
        b.position = b.centre;
        b.scale = r.scale != 0 ? r.scale : 1;
        b.forceScale = r.forceScale != 0 ? r.forceScale : 1;
        b.load = -r.forceOffset;
        double travel = b.maxPosition - b.minPosition;
        if (!(travel > 0)) travel = 1;
        double peak = r.maxForce > 0 ? r.maxForce : 1;
        // x = a t^2 / 2 over the travel; terminal speed under peak force: the travel in 0.1 s.
        b.mass = peak * kCrossingSeconds * kCrossingSeconds / (2 * travel);
        b.damping = peak * (kCrossingSeconds / 2) / travel;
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
        const double v =
            (b.velocity + dt * drive / b.mass) / (1 + dt * b.damping / b.mass + dt * dt * k / b.mass);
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
    return std::lround(b.position * b.scale);
}

void SimPhysics::Place(int axis, double position) {
    SimAxisBody &b = bodies_[static_cast<size_t>(axis)];
    b.position = std::clamp(position, b.minPosition, b.maxPosition);
    b.velocity = 0;
}
