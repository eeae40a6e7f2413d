// Definitions of the built-in control types: each registers one type (code, long name, operations,
// field layout) in a fresh registry slot and returns 1 on success.
#pragma once

// Device I/O.
int DefineFOR();
int DefinePOS();
int DefineVEL();
int DefineACC();
int DefineVAL();
int DefineTOG();

// Vibration, sample and play.
int DefineSAM();
int DefinePLY();
int DefineVIB();

// Servo services.
int DefineTIM();
int DefineDMO();
int DefineCAL();
int DefineHOM();

// Virtual-environment frames and contact.
int DefineXFM();
int DefineGRV();
int DefineSPN();
int DefineOBJ();
int DefineSPR();
int DefineSIM();

// Force/torque sensor.
int DefineFTS();

// The 97 set.
int DefineTIME97();
int DefineCOND97();
int DefineWAVE97();
int DefineENV97();
int DefineSUM97();
int DefineFORA97();
int DefineDEV97();
int DefinePID97();
int DefineSAM97();
int DefineWALL97();
int DefineFRICT97();
