// The older motion-controller protocol.
// (placeholder: being written)

