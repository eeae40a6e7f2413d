// The memory budget of the connected peer: what its requests make the server hold (sample tables,
// polygons and vertices, control instances) is reserved here before it is allocated, so a request
// beyond the budget gets a clear error instead of the process's memory, whatever overcommit hides.
#pragma once

#include <cstddef>

// Fits every shipped example and test many times over; haphost --client-memory raises it.
constexpr size_t kDefaultClientBudget = size_t{64} << 20;

// Reserves bytes for the peer. False, with warning 3503 recorded under the name of the caller,
// when they would take the peer past its budget; nothing is reserved then.
bool ClientBudgetReserve(size_t bytes, const char *caller);

// Gives bytes back when what they held is freed; never below nothing.
void ClientBudgetRelease(size_t bytes);

// A new peer: nothing held.
void ClientBudgetReset();

// The budget of every later peer, and what the current one holds.
void ClientBudgetSetLimit(size_t bytes);
size_t ClientBudgetLimit();
size_t ClientBudgetHeld();
