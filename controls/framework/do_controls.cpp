// The per-tick evaluation of control instances.
#include "controls/framework/do_controls.h"

#include "servo/pf_server.h"

int DoControls() {
    const uint16_t cur = PF_ALL.cur;
    for (PF_Axis &a : AxisRecords()) a.force[cur] = 0;
    return 1;
}
