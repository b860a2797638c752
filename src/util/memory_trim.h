#pragma once
// Gives back to the system the memory that malloc keeps for reuse after large blocks are freed
// (a request body of megabytes): without it a process that once held many large bodies at the
// same time stays that large.

namespace engram {

class Executor;

// One malloc_trim on the executor, soon. Calls made while a trim runs fold into one more trim
// after it; one trim runs at a time in the process.
void TrimMemorySoon(Executor& executor);

}  // namespace engram
