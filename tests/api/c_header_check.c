/* The chief header compiles as strict C on its own. */
#include "zandrel.h"

int main(void) {
    HAP_Status *s = PF_GetTime() < 0 ? 0 : HAP_SetTimeCallback(0);
    return s ? 0 : 1;
}
