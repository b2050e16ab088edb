/*
 * Runs the admin service's serve loop on this thread with the configured port, key, password and
 * DH files. Its return value becomes the thread's exit code.
 */
#include "admin/SoapThread.h"

#include "admin/AdminService.h"
#include "platform/Log.h"

CSoapThread::~CSoapThread() { ReleaseThread(); }

int CSoapThread::Run() {
    SetCurrentThreadName("SOAP Thread");
    logctx::Push("Server");
    try {
        SetExitCode(m_service.serve(nullptr, m_port, m_keyFile, m_keyPassword, m_dhFile));
    } catch (...) {
        VLOG_ERROR("Server", "An Unexpected exception has terminated the SOAP Access thread.");
        m_service.CloseListeningSocket();
    }
    logctx::Remove();
    return Finish();
}
