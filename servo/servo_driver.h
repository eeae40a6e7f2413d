// Servo drivers: who runs the tick. TIMER ticks once per period on the servo timer, THREAD ticks
// back to back on a thread of its own; COMM and CLIENT tick from the packet server (no running part).
#pragma once

// Starts the TIMER or THREAD driver named by PF_ALL.servoDriver and sets servoRunning.
int StartSI();

// Stops the driver and clears servoRunning. From another thread it returns once the driver's
// thread has ended; from inside the driver's own tick it returns at once.
int EndSI();

// True while a timer or servo thread is running.
bool ServoDriverActive();

// Stops whichever timer or servo thread still runs and waits for its last tick, so that at most
// one servo context exists. False when the driver would not stop.
bool StopRunningDriver();

// The TIMER driver's timer resolution in milliseconds: a tenth of the period, rounded up, at least 1.
int TimerResolutionMs(double periodMs);

// The timer procedure and the servo thread's body.
void ServoTimerProc();
void HardIntLoop();
