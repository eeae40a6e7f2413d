// The per-tick evaluation of control instances, in instance order along the next chain.
#include "controls/framework/do_controls.h"

#include "controls/framework/cntl_instance.h"
#include "servo/pf_server.h"

namespace {
constexpr uint8_t kRunning = kStateInUse | kStateRunning;
constexpr uint8_t kRunningNative = kStateInUse | kStateRunning | kStateNative;
} // namespace

// Runs in the servo tick: no allocation, no blocking.
int DoControls() {
    const uint16_t cur = PF_ALL.cur;
    std::span<PF_Axis> axes = AxisRecords();
    for (PF_Axis &a : axes) a.force[cur] = 0;
    std::vector<CntlInstance> &table = PF_ALL.instances;
    for (int i = table.empty() ? -1 : 0; i >= 0 && static_cast<size_t>(i) < table.size(); i = table[i].next) {
        CntlInstance &inst = table[i];
        if (inst.generation != PF_ALL.registryGeneration) continue; // outlived its registry: inert
        // No executing flag: removal takes the server lock, which this tick holds.
        if (inst.state == kRunning) {
            ApplyLinks(inst);
            CallOp(inst, kOpRun);
        } else if (inst.state == kRunningNative) {
            // The device produces this control's force itself: its contributions are discarded.
            for (PF_Axis &a : axes) a.forceSave = a.force[cur];
            CallOp(inst, kOpRun);
            for (PF_Axis &a : axes) a.force[cur] = a.forceSave;
        }
        if (PF_ALL.errorFlag) break;
    }
    return 1;
}
