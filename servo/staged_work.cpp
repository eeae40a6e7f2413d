// The per-thread queue of staged work and the phase that runs it outside the server lock.
#include "servo/staged_work.h"

#include <new>
#include <utility>
#include <vector>

#include "servo/server_error.h"
#include "servo/server_lock.h"

namespace {

thread_local std::vector<std::unique_ptr<StagedJob>> queued;

void RunQueued() {
    // A job's install may stage more (a new tree over new stores): they run in the next round.
    while (!queued.empty()) {
        std::vector<std::unique_ptr<StagedJob>> jobs;
        jobs.swap(queued);
        std::vector<char> live(jobs.size(), 0);
        for (auto &j : jobs) j->Reserve();
        {
            ServerLock lock;
            for (size_t k = 0; k < jobs.size(); ++k) live[k] = jobs[k]->Capture();
        }
        for (size_t k = 0; k < jobs.size(); ++k)
            if (live[k]) jobs[k]->Prepare();
        {
            ServerLock lock;
            for (size_t k = 0; k < jobs.size(); ++k)
                if (live[k]) jobs[k]->Install();
        }
        jobs.clear(); // the old storage goes back with no lock held
    }
}

} // namespace

void StageJob(std::unique_ptr<StagedJob> job) {
    queued.push_back(std::move(job));
}

size_t StagedJobCount() {
    return queued.size();
}

void RunStagedWork() {
    if (ServerLockHeld()) return;
    try {
        RunQueued();
    } catch (const std::bad_alloc &) {
        // As for a request whose tables the process cannot hold: an error, which stops the servo
        // (zero force). The state keeps the storage it had; the jobs not run are dropped.
        queued.clear();
        ServerLock lock;
        RecordServerError(3033, "Read1Packet(out of memory)");
    }
}
