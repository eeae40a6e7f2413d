// The Linux joystick interface.
// (placeholder: being written)

