// Which terminal devices a configuration line may have the server open: any under /dev/ for the
// in-process connection; for a peer that came over the network only serial-device kinds and the
// ports the host allows.
#pragma once

// Adds a port a remote peer may open (haphost --allow-port PATH), with the file a symbolic link
// there leads to; false when the path is not absolute or too long to keep.
bool PortPolicyAllow(const char *path);

// Forgets every added port.
void PortPolicyClearAllowed();

// Whether the connection now served came over the network; set when a transport is made.
void PortPolicySetRemote(bool remote);
bool PortPolicyRemote();

// Whether the served peer may open the device at path (the port name already resolved to a path).
bool PortPolicyAllows(const char *path);
