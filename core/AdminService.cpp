/*
 * Keeps one process-wide IAdminService pointer, stored and read atomically; null until set.
 */
#include "core/AdminService.h"

#include <atomic>

namespace {
std::atomic<IAdminService*> g_adminService{nullptr};
}

void SetAdminService(IAdminService* service) { g_adminService.store(service); }

IAdminService* GetAdminService() { return g_adminService.load(); }
