// Building the control registry afresh for an opened device: the instances of the previous
// registry go, the types are defined again and laid out for the server's alignment.
#pragma once

int AddCntls();
