// The last word to a device when the servo stops on a fault.
#pragma once

// Sends the open device one packet of zero force through its writer (the frame says it is the last
// word, so a driver may release more than the force), once per stop: called when a
// tick fails or finds an error latched, so a motor does not keep its last push while ticks stop.
// Does nothing for the dummy device or when nothing is open; a line that no longer takes writes
// just drops the packet. Runs in the servo tick under the server lock: no allocation.
void DCSafeStop();
