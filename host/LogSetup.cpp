#include "host/LogSetup.h"

#include <log4cxx/helpers/exception.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/ndc.h>
#include <log4cxx/xml/domconfigurator.h>

#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "platform/Log.h"
#include "platform/XLogger.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace logsetup {
namespace {

const char* const kCallbackLoggers[] = {"Server", "Socket", "User", "SOAP"};
const char* const kProgramLoggers[] = {"Server", "User", "Socket", "ExternalLib", "SOAP"};

struct FileStamp {
    bool exists = false;
    struct timespec mtime = {};
    off_t size = 0;
    ino_t inode = 0;
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               size == o.size && inode == o.inode;
    }
};

FileStamp StampOf(const std::string& path) {
    FileStamp stamp;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        stamp.exists = true;
        stamp.mtime = st.st_mtim;
        stamp.size = st.st_size;
        stamp.inode = st.st_ino;
    }
    return stamp;
}

// State of the configuration watch. The watch is ours rather than log4cxx's
// own so that the callback appender can be attached again after each re-read:
// configuring a logger in the file removes the appenders it had.
struct Watch {
    std::mutex lock;
    std::condition_variable wake;
    std::thread thread;
    bool stop = false;
};

std::mutex g_setupLock;
Watch* g_watch = nullptr;
// Never destroyed: log4cxx's memory pools are gone by the time static
// destructors run, and the appender's own pool must not outlive them.
std::shared_ptr<CallbackAppender>& g_appender = *new std::shared_ptr<CallbackAppender>;

std::shared_ptr<CallbackAppender> MakeAppender(CallbackAppender::Callback callback) {
    auto appender = std::make_shared<CallbackAppender>();
    appender->setName(LOG4CXX_STR("callbackAppender"));
    appender->setThreshold(log4cxx::Level::getDebug());
    appender->SetCallback(callback);
    return appender;
}

void AttachCallbackAppender() {
    if (!g_appender) return;
    // A configuration that resets the repository closes every appender, ours
    // included; a closed appender is replaced by a fresh one.
    if (g_appender->IsClosed()) {
        auto closed = g_appender;
        g_appender = MakeAppender(closed->GetCallback());
        for (const char* name : kCallbackLoggers) getLogger(name)->removeAppender(closed);
    }
    for (const char* name : kCallbackLoggers) {
        log4cxx::LoggerPtr logger = getLogger(name);
        logger->removeAppender(g_appender);
        logger->addAppender(g_appender);
    }
}

void Configure(const std::string& path) {
    try {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) log4cxx::xml::DOMConfigurator::configure(path);
    } catch (const log4cxx::helpers::Exception&) {
        // A broken file leaves the previous configuration; logging goes on.
    }
    AttachCallbackAppender();
}

void WatchLoop(Watch* watch, std::string path, int watchMs, FileStamp last) {
    std::unique_lock<std::mutex> guard(watch->lock);
    while (!watch->stop) {
        watch->wake.wait_for(guard, std::chrono::milliseconds(watchMs));
        if (watch->stop) break;
        FileStamp now = StampOf(path);
        if (now == last) continue;
        last = now;
        guard.unlock();
        {
            std::lock_guard<std::mutex> setup(g_setupLock);
            Configure(path);
        }
        guard.lock();
    }
}

bool CopyFile(const std::string& from, const std::string& to) {
    std::string content;
    int error = 0;
    if (platform::ReadWholeFile(from, content, error) != platform::FileState::Ok) return false;
    return platform::ReplaceFileContents(to, content, 0644);
}

}  // namespace

std::string DefaultConfigurationPath() {
    return platform::FindShippedData(platform::ShippedData::DefaultLogConfiguration);
}

void UseUTF8Output() {
    const char* codeset = ::nl_langinfo(CODESET);
    if (codeset && std::strcmp(codeset, "UTF-8") == 0) return;
    ::setlocale(LC_CTYPE, "C.UTF-8");
}

bool InitializeLogging(const std::string& programFolder, CallbackAppender::Callback callback, int watchMs) {
    ShutdownLogging();
    UseUTF8Output();
    try {
        if (::chdir(programFolder.c_str()) != 0) {
            // Relative names in the configuration then refer to the folder we
            // started in; logging itself still works.
        }
        const std::string path = platform::JoinPath(programFolder, "log4j.xml");
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            platform::MakeFolders(platform::JoinPath(programFolder, "Log"));
            CopyFile(DefaultConfigurationPath(), path);
        }

        std::lock_guard<std::mutex> setup(g_setupLock);
        // The program's loggers exist before the configuration names them, so
        // that they are created by our factory and not as plain loggers.
        log4cxx::LogManager::getLoggerRepository()->setConfigured(true);
        for (const char* name : kProgramLoggers) getLogger(name);
        if (!g_appender || g_appender->IsClosed())
            g_appender = MakeAppender(callback);
        else
            g_appender->SetCallback(callback);
        // Stamp before reading, so that a change made while we read is seen.
        FileStamp stamp = StampOf(path);
        Configure(path);

        g_watch = new Watch;
        g_watch->thread = std::thread(WatchLoop, g_watch, path, watchMs, stamp);
    } catch (const std::exception&) {
        // Set-up never fails; whatever could be configured stays configured.
    }
    log4cxx::NDC::push("Server");
    return true;
}

void ShutdownLogging() {
    Watch* watch = nullptr;
    {
        std::lock_guard<std::mutex> setup(g_setupLock);
        watch = g_watch;
        g_watch = nullptr;
    }
    if (!watch) return;
    {
        std::lock_guard<std::mutex> guard(watch->lock);
        watch->stop = true;
    }
    watch->wake.notify_all();
    if (watch->thread.joinable()) watch->thread.join();
    delete watch;
}

log4cxx::AppenderPtr GetCallbackAppender() {
    std::lock_guard<std::mutex> setup(g_setupLock);
    return g_appender;
}

int CategoryForLevel(const log4cxx::LevelPtr& level) {
    if (!level) return 1;
    switch (level->toInt()) {
    case XLevel::SYSTEM_INT: return 1;
    case log4cxx::Level::INFO_INT: return 1;
    case XLevel::CONNECT_INT: return 8;
    case XLevel::COMMAND_INT: return 2;
    case XLevel::REPLY_INT: return 16;
    case log4cxx::Level::ERROR_INT: return 4;
    case log4cxx::Level::FATAL_INT: return 4;
    default: return 1;
    }
}

int ConnectionIdFromContext(bool hasContext, const std::string& context) {
    if (!hasContext || context == "Server") return -1;
    return static_cast<int>(std::strtoul(context.c_str(), nullptr, 10));
}

}  // namespace logsetup
