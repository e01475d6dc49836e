#pragma once
// Internal to the trace library: the stream TracePrintf writes to.

// Makes the file at `path` (opened for appending) the trace stream; a stream opened earlier is
// closed. False if the file cannot be opened (the earlier stream then stays).
bool VTTrace_OpenStream(const char* path);
