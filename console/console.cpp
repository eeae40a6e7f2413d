// The console service: single keys on standard input.
// (placeholder: being written)

