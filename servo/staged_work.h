// Work a request leaves to its staged phase: storage built without the server lock and swapped in
// under it, so a request whose size a peer chooses never holds up a servo tick waiting for the lock.
#pragma once

#include <memory>

// One piece of staged work. The request side is the only writer of what a job replaces (polygon
// stores, trees); the tick only reads it, and only under the server lock, so a swap there is whole.
class StagedJob {
  public:
    virtual ~StagedJob() = default; // runs with no lock held: frees what Install swapped out
    // No lock held, before Capture: takes the memory the capture will copy into, sized from what
    // the job was staged with (Capture may still grow it if a later change of the request needs more).
    virtual void Reserve() {}
    // Under the server lock: copies what Prepare needs and charges the budget before anything is
    // allocated. False drops the job (it is still freed with no lock held).
    virtual bool Capture() = 0;
    // No lock held: allocates and builds from the captured copy alone.
    virtual void Prepare() = 0;
    // Under the server lock: swaps the prepared storage in if the state is still the captured one;
    // otherwise leaves everything as it is (the request side's next change stages the work again).
    virtual void Install() = 0;
};

// Queues a job for this thread's staged phase. Called under the server lock.
void StageJob(std::unique_ptr<StagedJob> job);

// The staged phase of a request, run by the request's outermost caller once it has let go of the
// server lock: every queued job reserves its memory (no lock), is captured (one short lock), prepared (no
// lock), installed (one short lock) and freed (no lock). A thread that still holds the server lock keeps its
// jobs queued for its outermost caller.
void RunStagedWork();

// Jobs queued on this thread and not yet run.
size_t StagedJobCount();
