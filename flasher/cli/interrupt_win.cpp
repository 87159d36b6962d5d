#include "flasher/cli/interrupt.h"

#include <windows.h>

#include <atomic>

namespace {

// The status Windows gives a console program that Ctrl-C ended.
constexpr UINT kCtrlCStatus = 0xC000013AU;

std::function<bool()>* g_jobRunning = nullptr;
std::function<void()>* g_cancel = nullptr;
std::atomic<bool> g_received{false};
std::atomic<bool> g_done{false};
double g_grace = 30;

// Windows runs this on a thread of its own, so it may cancel the job directly. Returning
// FALSE hands the event to the default handler, which ends the program at once.
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (g_received.exchange(true) || !(*g_jobRunning)()) return FALSE;
    (*g_cancel)();
    // Wait here for the job to clean up: for the close event Windows ends the program as
    // soon as this returns.
    const ULONGLONG deadline = GetTickCount64() + ULONGLONG(g_grace * 1000);
    while (!g_done && GetTickCount64() < deadline) Sleep(50);
    if (!g_done) ExitProcess(kCtrlCStatus);
    return TRUE;
}

}  // namespace

struct JobInterrupt::State {
    std::function<bool()> jobRunning;
    std::function<void()> cancel;
};

JobInterrupt::JobInterrupt(std::function<bool()> jobRunning, std::function<void()> cancel,
                           double graceSeconds)
    : state_(new State{std::move(jobRunning), std::move(cancel)}) {
    g_jobRunning = &state_->jobRunning;
    g_cancel = &state_->cancel;
    g_grace = graceSeconds;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

JobInterrupt::~JobInterrupt() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    g_done = true;
    delete state_;
}

bool JobInterrupt::interrupted() const {
    return g_received;
}

void JobInterrupt::endAsRequested() {
    g_done = true;
    ExitProcess(kCtrlCStatus);
}
