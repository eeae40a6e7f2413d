// The last word to a device when the servo stops on a fault.
#pragma once

// Sends the open device one packet of zero force through its writer, marked in the frame as the
// last word (a driver may release more than the force), once per stop: called when a
// tick fails (tickFailed) or finds an error latched, so a motor does not keep its last push while
// ticks stop. Does nothing for the dummy device or when nothing is open; a zero packet the writer
// could not send is recorded (4006). Runs in the servo tick, holding neither lock when called
// from a timer or thread: it takes the server lock to decide and the device lock to write.
void DCSafeStop(bool tickFailed);
