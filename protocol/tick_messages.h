// Messages the servo tick leaves for the request side, which writes them to standard error
// without ever waiting on it.
#pragma once

// Writes each message the tick has left (singular matrices met), once, to standard error when it
// takes the text at once; a stream that is full keeps them for a later call. Never blocks.
void TickMessagesReport();
