// The per-thread queue of staged work and the phase that runs it outside the server lock.
#include "servo/staged_work.h"

#include <utility>
#include <vector>

#include "servo/server_lock.h"

namespace {
thread_local std::vector<std::unique_ptr<StagedJob>> queued;
} // namespace

void StageJob(std::unique_ptr<StagedJob> job) {
    queued.push_back(std::move(job));
}

size_t StagedJobCount() {
    return queued.size();
}

void RunStagedWork() {
    if (ServerLockHeld()) return;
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
