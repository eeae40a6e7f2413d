// The simulated mechanics: each powered axis is a mass with viscous damping between hard end stops
// at its travel limits, optionally held by a centring spring, driven by the motor force the host
// sends, by an external (hand) force and by the load its force offset balances. Metric units.
#pragma once

#include <vector>

#include "hapsim/sim_config.h"

struct SimAxisBody {
    double position = 0, velocity = 0;
    double mass = 1, damping = 0; // metric force per metric acceleration, per metric velocity
    double minPosition = 0, maxPosition = 0, centre = 0;
    double motor = 0; // force the motor exerts now (zero after the watchdog tripped)
    double hand = 0;  // external force of the control channel
    // A constant load: the weight the axis's force offset is configured to hold up, so that a
    // host sending just its offset keeps the axis still.
    double load = 0;
    double scale = 1; // native counts per metric unit
    double forceScale = 1;
};

class SimPhysics {
  public:
    // Bodies for the first `axes` records. Mass and damping follow from travel and peak force, so
    // that the peak force crosses the whole travel in about a fifth of a second.
    void Build(const std::vector<SimAxisRecord> &records, int axes, double spring);

    // Advances every axis by dt seconds. Backward Euler in the spring and damping terms and a
    // plastic end stop keep it stable for any step. Runs per force packet: no allocation.
    void Step(double dt);

    // Native counts of an axis, rounded; positions of a wider travel wrap in the caller's width.
    long Counts(int axis) const;
    void Place(int axis, double position);

    int Axes() const { return static_cast<int>(bodies_.size()); }
    SimAxisBody &Body(int axis) { return bodies_[static_cast<size_t>(axis)]; }
    const SimAxisBody &Body(int axis) const { return bodies_[static_cast<size_t>(axis)]; }

  private:
    std::vector<SimAxisBody> bodies_;
    double spring_ = 0;
};

// Native counts of a metric value times its scale, rounded and saturated; 0 for no number.
long RoundCounts(double counts);

// The longest step one force packet may integrate: a host that paused must not fling the stick.
constexpr double kMaxStepSeconds = 0.010;
